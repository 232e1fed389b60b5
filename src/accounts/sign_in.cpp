#include "app/app_delegate.h"
#include "core/deployment_config.h"
#include "core/log.h"

void AppDelegate::configureFirebase() {
    // The Google client id is deployment data; without it Google sign-in
    // cannot start, and nothing else depends on it at launch.
    if (deploymentConfig == nullptr ||
        deploymentConfig->value(DeploymentConfig::googleClientID).empty()) {
        log("Firebase: отсутствует clientID");
    }
}

void AppDelegate::openURLs(const std::vector<std::string>& urls) {
    for (const std::string& url : urls) {
        if (googleSignInURLHandler) {
            googleSignInURLHandler(url);
        }
    }
}
