#include "config/ingress.h"

#include <gtest/gtest.h>

#include "run/exits.h"
#include "support/log_capture.h"
#include "support/run_steps.h"
#include "support/sandbox.h"

namespace qvt {
namespace {

using namespace test;

using test::LoggedRun;
using test::Sandbox;

const std::string RANGE = " Ingress Port can only be 443 or in the range of 4000-5000 | provided: ";

TEST(Ingress, PortRules) {
    const struct {
        std::vector<Json> ports;  // backend, frontend, develop, staging backend, shop API
        std::string line;         // "" when the ports pass
    } cases[] = {
        {{443, 443, 443, 443, 443}, ""},
        {{4000, 443, 443, 443, 443}, ""},
        {{4000, 4001, 4500, 4999, 5000}, ""},
        {{443, 443, 443, 443, 4000}, ""},
        {{443, 443, 443, 443, 5001}, "ShopApi" + RANGE + "5001"},
        {{443, 5000, 443, 443, 443}, ""},
        {{5000, 443, 443, 443, 443}, ""},
        {{4000, 4000, 443, 443, 443}, "you can't use the same port twice unless it was 443"},
        {{443, 443, 443, 4321, 4321}, "you can't use the same port twice unless it was 443"},
        {{5001, 443, 443, 443, 443}, "Backend" + RANGE + "5001"},
        {{3999, 443, 443, 443, 443}, "Backend" + RANGE + "3999"},
        {{80, 443, 443, 443, 443}, "Backend" + RANGE + "80"},
        {{1, 2, 443, 443, 443}, "Backend" + RANGE + "1"},
        {{443, 0, 443, 443, 443}, "Frontend" + RANGE + "0"},
        {{443, 443, -4000, 443, 443}, "Develop" + RANGE + "-4000"},
        {{443, 443, 443, 65536, 443}, "StagingBackend" + RANGE + "65536"},
        {{4000, 443, 443, 443, 6000}, "ShopApi" + RANGE + "6000"},
        {{443, 443, 443, 443, 18446744073709551615ULL}, "ShopApi" + RANGE + "18446744073709551615"},
        // A range violation is reported before a repeat.
        {{4000, 4000, 443, 443, 6000}, "ShopApi" + RANGE + "6000"},
        // The type rule comes first, whatever else is wrong.
        {{1, 443.0, 443, 443, 443}, "one of more ingress_port's are not of type Int"},
        {{443, "443", 443, 443, 443}, "one of more ingress_port's are not of type Int"},
        {{443, 443, 443, 443, true}, "one of more ingress_port's are not of type Int"},
        {{443, 443, nullptr, 443, 443}, "one of more ingress_port's are not of type Int"},
        {{443, 443, 443, 1e30, 443}, "one of more ingress_port's are not of type Int"},
    };
    for (const auto& c : cases) {
        // Each case twice: with the ports as built here (signed integers) and as
        // config.json gives them (the JSON reader makes a non-negative number unsigned),
        // so both comparison paths meet every boundary.
        for (const bool from_text : {false, true}) {
            SCOPED_TRACE(Json(c.ports).dump() + (from_text ? " parsed" : " built"));
            Settings s = Settings::defaults();
            const Json ports = from_text ? Json::parse(Json(c.ports).dump()) : Json(c.ports);
            if (from_text && ports[0].is_number_integer() && ports[0] >= 0) {
                EXPECT_TRUE(ports[0].is_number_unsigned());
            }
            s.BACKEND_INGRESS_PORT = ports[0];
            s.FRONTEND_INGRESS_PORT = ports[1];
            s.DEVELOP_INGRESS_PORT = ports[2];
            s.STAGINGBACKEND_INGRESS_PORT = ports[3];
            s.SHOPAPI_INGRESS_PORT = ports[4];
            EXPECT_EQ(ingress_port_violation(s).value_or(""), c.line);
        }
    }
}

TEST(Ingress, HostNamesFromTheCustomerName) {
    const struct {
        Json name;
        std::string trimmed;
    } cases[] = {
        {"acme", "acme"}, {"  Acme Corp  ", "Acme Corp"}, {" acme\t", "acme\t"}, {"", ""},
        {"   ", ""},      {"müller", "müller"},
    };
    for (const auto& c : cases) {
        Sandbox sb;
        LoggedRun lr(sb);
        lr.run.settings.CLOUD_DOMAIN = "cloud.test";
        set_container_names(lr.run.settings, c.name);
        const Settings& s = lr.run.settings;
        EXPECT_EQ(s.FRONTEND_HOST, c.trimmed + ".cloud.test");
        EXPECT_EQ(s.BACKEND_HOST, "backend." + c.trimmed + ".cloud.test");
        EXPECT_EQ(s.DEVELOP_HOST, "develop." + c.trimmed + ".cloud.test");
        EXPECT_EQ(s.STAGINGBACKEND_HOST, "staging." + c.trimmed + ".cloud.test");
        EXPECT_EQ(s.SHOPAPI_HOST, "shopapi." + c.trimmed + ".cloud.test");
    }
}

TEST(Ingress, CustomerNameThatIsNotATextFails) {
    qvt::Run run;
    const std::string before = run.settings.FRONTEND_HOST;
    for (const Json& name : {Json(17), Json(nullptr), Json::array({"acme"})})
        EXPECT_THROW(set_container_names(run.settings, name), std::runtime_error);
    EXPECT_EQ(run.settings.FRONTEND_HOST, before);
}

TEST(Ingress, AllowListIsExact) {
    qvt::Run run;
    run.settings.ALLOWED_API_URLS = {"updates.example.com", "beta.updates.example.com"};
    const struct {
        Json url;
        bool allowed;
    } cases[] = {
        {"updates.example.com", true},
        {"beta.updates.example.com", true},
        {"UPDATES.example.com", false},
        {"updates.example.com ", false},
        {" updates.example.com", false},
        {"example.com", false},
        {"1", false},
        {Json::array({"updates.example.com"}), false},
        {1, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_allowed_update_url(run.settings, c.url), c.allowed) << c.url.dump();

}

}  // namespace
}  // namespace qvt
