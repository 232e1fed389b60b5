#include "providers/error_texts.h"

#include "providers/http_transport.h"

std::string userFacingNetworkErrorText(const ErrorValue& error) {
    if (error.domain == kURLErrorDomain) {
        switch (error.code) {
            case url_error::notConnectedToInternet:
            case url_error::networkConnectionLost:
                return "Нет интернета";
            case url_error::cannotFindHost:
            case url_error::cannotConnectToHost:
            case url_error::dnsLookupFailed:
            case url_error::timedOut:
                return "Сервер недоступен";
            default:
                break;
        }
    }
    return "Ошибка сервера: " + error.description;
}
