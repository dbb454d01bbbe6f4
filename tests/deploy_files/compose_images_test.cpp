#include "deploy_files/compose_images.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "deploy_files/compose_values.h"

namespace qvt {
namespace {

using Images = std::map<std::string, std::string>;

TEST(ComposeImages, ReadsBackTheImagesOurWriterPutIn) {
    // Texts the carriers mark or escape come back as compose reads them.
    const Images given = {{"backend", "reg.test/quorvantapi:2025.2"},
                          {"frontend", "reg.test/quorvant_frontend:true"},
                          {"develop", "reg.test/api:a$b"},
                          {"shopapi", "reg.test/api:'quoted' \"too\""},
                          {"traefik", "traefik:v3.6.2"}};
    Json doc = Json::object();
    doc["networks"]["quorvant_network"]["external"] = true;
    for (const auto& [service, image] : given) {
        doc["services"][service]["image"] = compose_text(image);
        doc["services"][service]["volumes"] = Json::array({"./x:/x", "image"});
        doc["services"][service]["labels"] = Json::array({"traefik.enable=true"});
    }
    EXPECT_EQ(compose_service_images(compose_yaml_text(doc)), given);
}

TEST(ComposeImages, OnlyServicesAtTheTopCount) {
    struct Case {
        const char* name;
        const char* text;
        Images images;
    };
    const Case cases[] = {
        {"services elsewhere", "x:\n  services:\n    a:\n      image: nested\n", {}},
        {"image of a nested block", "services:\n  a:\n    build:\n      image: inner\n    image: outer\n",
         {{"a", "outer"}}},
        {"image in a list", "services:\n  a:\n    volumes:\n    - image\n    - x\n", {}},
        {"service without image", "services:\n  a:\n    container_name: a\n  b:\n    image: bb\n", {{"b", "bb"}}},
        {"flow style", "{services: {a: {image: \"r/a:1\"}}}", {{"a", "r/a:1"}}},
        {"empty document", "", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(compose_service_images(c.text), c.images) << c.name;
}

TEST(ComposeImages, RefusesWhatOurWriterNeverProduces) {
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    const char* const texts[] = {
        "services:\n  a: &x\n    image: i\n  b: *x\n",  // an alias
        "- services\n",                                 // not a mapping
        "services:\n  a:\n    image: [unclosed\n",      // does not parse
        "? [complex]\n: key\n",                         // a key that is a list
    };
    for (const char* text : texts) EXPECT_THROW(compose_service_images(text), std::runtime_error) << text;
    EXPECT_THROW(compose_service_images("x: " + deep), std::runtime_error);
}

}  // namespace
}  // namespace qvt
