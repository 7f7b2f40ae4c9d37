#pragma once

// launchd's control socket: one JSON request line, one JSON reply line, then the connection closes.
//
//   {"op":"launchctl","args":[...],"plistPath":"...","plistData":"<base64>"}
//   {"op":"console-user"} | {"op":"jobs"} | {"op":"shutdown"} | {"op":"ping"}
//   reply: {"status":N,"stdout":"...","stderr":"..."} ("jobs" adds "jobs":[{"domain","label","pid"}])
//
// launchctl reads a job file itself, as its caller, and sends the bytes: launchd never opens a path a
// caller names.

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace velunor::standin {

inline constexpr std::size_t kMaxControlMessageBytes = 4u << 20;

std::string encodeBase64(std::string_view data);
std::optional<std::string> decodeBase64(std::string_view text);

// Sends one request and waits for the reply, all within `timeout`.
std::optional<nlohmann::json> callControlSocket(const std::filesystem::path& socketPath, const nlohmann::json& request,
                                                std::chrono::milliseconds timeout, std::string& error);

// Reads one line (without its line feed) from a connected socket within `timeout`.
std::optional<std::string> readLine(int fd, std::chrono::milliseconds timeout, std::size_t maxBytes,
                                    std::string& error);
// Writes all of `data` within `timeout`.
bool writeAllWithin(int fd, std::string_view data, std::chrono::milliseconds timeout);

// A listening or connecting Unix stream socket; invalid with `error` when the path is too long or the
// call fails.
platform::UniqueFd listenUnixSocket(const std::filesystem::path& path, mode_t mode, std::string& error);
platform::UniqueFd connectUnixSocket(const std::filesystem::path& path, bool nonBlocking, std::string& error);

}  // namespace velunor::standin
