#include "core/settings.h"

#include "core/services.h"

#include "deployment.h"

namespace qvt {

std::string text_form(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump(-1, ' ', true);
}

Settings Settings::defaults() {
    Settings s;
    s.ALLOWED_API_URLS = {deployment::ALLOWED_API_URL_PRODUCTION, deployment::ALLOWED_API_URL_BETA};
    s.CLOUD_DOMAIN = deployment::CLOUD_DOMAIN;
    s.AZURE_REGISTRY = deployment::AZURE_REGISTRY;
    s.GITLAB_REGISTRY = deployment::GITLAB_REGISTRY;
    s.ACME_EMAIL = deployment::ACME_EMAIL;
    s.BASE_API_IMAGE = s.AZURE_REGISTRY + "/quorvantapi";
    s.BASE_FRONTEND_IMAGE = s.AZURE_REGISTRY + "/quorvant_frontend";
    s.MSSQL_IMAGE = s.GITLAB_REGISTRY + "/quorvant/on-premise-cr/mssql:v1.9";
    for (const ServiceRow& row : SERVICES)
        if (row.host) s.*row.host = row.host_prefix + std::string("customername.") + s.CLOUD_DOMAIN;
    return s;
}

bool is_allowed_update_url(const Settings& settings, const Json& update_url) {
    if (!update_url.is_string()) return false;
    const auto& url = update_url.get_ref<const std::string&>();
    for (const auto& allowed : settings.ALLOWED_API_URLS)
        if (url == allowed) return true;
    return false;
}

}  // namespace qvt
