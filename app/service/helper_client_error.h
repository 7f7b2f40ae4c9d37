// The errors of the daemon's client. The model recognises connectivity failures by these exact
// words, so the texts are fixed.
#pragma once

#include <stdexcept>
#include <string>

namespace velunor {

class HelperClientError : public std::runtime_error {
public:
    enum class Kind { transport, helperNotInstalled, helperUnreachable, unauthorizedClient, timeout, invalidResponse };

    static HelperClientError transport(const std::string& description) { return {Kind::transport, description}; }
    static HelperClientError helperNotInstalled() {
        return {Kind::helperNotInstalled, "Protection service is not set up."};
    }
    static HelperClientError helperUnreachable() {
        return {Kind::helperUnreachable, "Protection service is unavailable."};
    }
    static HelperClientError unauthorizedClient() {
        return {Kind::unauthorizedClient,
                "This app copy is not authorized to control the installed protection service."};
    }
    static HelperClientError timeout() { return {Kind::timeout, "Protection service took too long to respond."}; }
    static HelperClientError invalidResponse() {
        return {Kind::invalidResponse, "Protection service returned an invalid response."};
    }

    Kind kind() const { return kind_; }
    // The localized description; for transport errors, the wrapped error's own text.
    std::string errorDescription() const { return what(); }

private:
    HelperClientError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind_;
};

}  // namespace velunor
