/*
 * Converts launchd job property lists to and from JobSpec using libplist. parseJobPlist checks the
 * size, the root type and each known key, derives Program and ProgramArguments from each other,
 * and rejects wrong types with a message. makeJobPlist builds the dictionary back from a JobSpec
 * and serialises it as XML. The helpers in the anonymous namespace read typed values and walk
 * dictionaries, freeing every string libplist hands out.
 */
#include "standin/job_plist.h"

#include <plist/plist.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace velunor::standin {
namespace {

// Lets a unique_ptr own a plist tree; freeing the root frees every node attached under it.
struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// libplist hands back a malloc'd copy, which is copied into a std::string and freed; a missing
// node or one of another type gives nothing.
std::optional<std::string> stringValue(plist_t node) {
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* raw = nullptr;
    plist_get_string_val(node, &raw);
    if (raw == nullptr) return std::nullopt;
    std::string value(raw);
    std::free(raw);
    return value;
}

std::optional<bool> boolValue(plist_t node) {
    if (node == nullptr || plist_get_node_type(node) != PLIST_BOOLEAN) return std::nullopt;
    uint8_t value = 0;
    plist_get_bool_val(node, &value);
    return value != 0;
}

// Calls `visit(key, value)` for every entry of a dictionary.
template <typename Visit>
void forEachEntry(plist_t dict, Visit visit) {
    // Each key arrives as a malloc'd string and is freed after copying, while the value node stays
    // owned by the dictionary; the iterator is freed at the end.
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(dict, &iter);
    if (iter == nullptr) return;
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(dict, iter, &key, &value);
        if (key == nullptr) break;
        std::string name(key);
        std::free(key);
        visit(name, value);
    }
    std::free(iter);
}

// An absent key leaves `out` at its default and succeeds; a present key of the wrong type fails
// with a message naming the key.
bool readOptionalBool(plist_t root, const char* key, bool& out, std::string& error) {
    plist_t node = plist_dict_get_item(root, key);
    if (node == nullptr) return true;
    auto value = boolValue(node);
    if (!value) {
        error = std::string(key) + " must be a boolean";
        return false;
    }
    out = *value;
    return true;
}

bool readOptionalString(plist_t root, const char* key, std::string& out, std::string& error) {
    plist_t node = plist_dict_get_item(root, key);
    if (node == nullptr) return true;
    auto value = stringValue(node);
    if (!value) {
        error = std::string(key) + " must be a string";
        return false;
    }
    out = *value;
    return true;
}

}  // namespace

bool isValidLabel(std::string_view label) {
    // Allows 1 to 255 printable ASCII characters with no space, '/', '"' or '\'. Labels become
    // file names such as <label>.plist, <label>.sock and <label>.log, so excluding '/' keeps each
    // one a single path component.
    if (label.empty() || label.size() > 255) return false;
    return std::all_of(label.begin(), label.end(),
                       [](char c) { return c > ' ' && c < 0x7f && c != '/' && c != '"' && c != '\\'; });
}

std::optional<JobSpec> parseJobPlist(std::string_view data, std::string& error) {
    // The 1 MiB cap also keeps the size within the uint32_t that plist_from_memory takes.
    if (data.empty() || data.size() > (1u << 20)) {
        error = "the job property list is empty or too large";
        return std::nullopt;
    }
    plist_t raw = nullptr;
    plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &raw);
    // Owned from here on, so every early return below frees the parsed tree.
    PlistPtr root(raw);
    if (raw == nullptr || plist_get_node_type(raw) != PLIST_DICT) {
        error = "not a property list with a dictionary at its root";
        return std::nullopt;
    }
    JobSpec job;
    auto label = stringValue(plist_dict_get_item(raw, "Label"));
    if (!label || !isValidLabel(*label)) {
        error = "Label is missing or not a usable label";
        return std::nullopt;
    }
    job.label = *label;

    if (plist_t args = plist_dict_get_item(raw, "ProgramArguments"); args != nullptr) {
        if (plist_get_node_type(args) != PLIST_ARRAY) {
            error = "ProgramArguments must be an array of strings";
            return std::nullopt;
        }
        for (uint32_t i = 0; i < plist_array_get_size(args); ++i) {
            auto arg = stringValue(plist_array_get_item(args, i));
            if (!arg) {
                error = "ProgramArguments must be an array of strings";
                return std::nullopt;
            }
            job.programArguments.push_back(*arg);
        }
    }
    if (!readOptionalString(raw, "Program", job.program, error)) return std::nullopt;
    // Program and ProgramArguments fill in for each other: arguments [/bin/x, -v] alone give
    // Program /bin/x, and Program /bin/x alone gives arguments [/bin/x]. When both are present,
    // neither is changed.
    if (job.program.empty() && !job.programArguments.empty()) job.program = job.programArguments[0];
    if (job.programArguments.empty() && !job.program.empty()) job.programArguments = {job.program};
    if (job.program.empty() || job.program[0] != '/') {
        error = "the job needs Program or ProgramArguments naming an absolute path";
        return std::nullopt;
    }

    if (!readOptionalBool(raw, "RunAtLoad", job.runAtLoad, error) ||
        !readOptionalBool(raw, "KeepAlive", job.keepAlive, error) ||
        !readOptionalString(raw, "StandardOutPath", job.standardOutPath, error) ||
        !readOptionalString(raw, "StandardErrorPath", job.standardErrorPath, error)) {
        return std::nullopt;
    }

    if (plist_t timeout = plist_dict_get_item(raw, "ExitTimeOut"); timeout != nullptr) {
        uint64_t seconds = 0;
        // A value of any other type leaves seconds at 0 and fails the range check, as 0 itself
        // does; 5 becomes a 5-second exit timeout.
        if (plist_get_node_type(timeout) == PLIST_UINT) plist_get_uint_val(timeout, &seconds);
        if (seconds < 1 || seconds > static_cast<uint64_t>(kMaxExitTimeout.count())) {
            error =
                "ExitTimeOut must be a whole number of seconds from 1 to " + std::to_string(kMaxExitTimeout.count());
            return std::nullopt;
        }
        job.exitTimeout = std::chrono::seconds(seconds);
    }

    if (plist_t services = plist_dict_get_item(raw, "MachServices"); services != nullptr) {
        if (plist_get_node_type(services) != PLIST_DICT) {
            error = "MachServices must be a dictionary";
            return std::nullopt;
        }
        // Only the service names are kept and their values ignored; sorting makes the order
        // independent of dictionary iteration.
        forEachEntry(services, [&](const std::string& name, plist_t) { job.machServices.push_back(name); });
        std::sort(job.machServices.begin(), job.machServices.end());
    }

    if (plist_t env = plist_dict_get_item(raw, "EnvironmentVariables"); env != nullptr) {
        if (plist_get_node_type(env) != PLIST_DICT) {
            error = "EnvironmentVariables must be a dictionary of strings";
            return std::nullopt;
        }
        bool ok = true;
        // The visitor cannot stop the walk, so a bad entry only clears `ok` and the failure is
        // reported afterwards; names must be non-empty and free of '='.
        forEachEntry(env, [&](const std::string& name, plist_t value) {
            auto text = stringValue(value);
            if (!text || name.empty() || name.find('=') != std::string::npos) {
                ok = false;
                return;
            }
            job.environment.emplace_back(name, *text);
        });
        if (!ok) {
            error = "EnvironmentVariables must be a dictionary of strings";
            return std::nullopt;
        }
        // Sorted so the spec's order does not depend on the order libplist iterates in.
        std::sort(job.environment.begin(), job.environment.end());
    }
    return job;
}

std::string makeJobPlist(const JobSpec& job) {
    PlistPtr root(plist_new_dict());
    plist_t dict = root.get();
    // Each node passed to plist_dict_set_item becomes part of the tree, so only root needs
    // freeing.
    plist_dict_set_item(dict, "Label", plist_new_string(job.label.c_str()));
    if (!job.machServices.empty()) {
        plist_t services = plist_new_dict();
        // Every service is written with the value true, which parseJobPlist ignores on the way
        // back.
        for (const auto& name : job.machServices) plist_dict_set_item(services, name.c_str(), plist_new_bool(1));
        plist_dict_set_item(dict, "MachServices", services);
    }
    plist_t args = plist_new_array();
    for (const auto& arg : job.programArguments) plist_array_append_item(args, plist_new_string(arg.c_str()));
    // ProgramArguments is always written, even when empty, while Program never is; parsing
    // recovers Program from the first argument.
    plist_dict_set_item(dict, "ProgramArguments", args);
    plist_dict_set_item(dict, "RunAtLoad", plist_new_bool(job.runAtLoad ? 1 : 0));
    plist_dict_set_item(dict, "KeepAlive", plist_new_bool(job.keepAlive ? 1 : 0));
    if (!job.standardOutPath.empty()) {
        plist_dict_set_item(dict, "StandardOutPath", plist_new_string(job.standardOutPath.c_str()));
    }
    if (!job.standardErrorPath.empty()) {
        plist_dict_set_item(dict, "StandardErrorPath", plist_new_string(job.standardErrorPath.c_str()));
    }
    if (job.exitTimeout != kDefaultExitTimeout) {
        plist_dict_set_item(dict, "ExitTimeOut", plist_new_uint(static_cast<uint64_t>(job.exitTimeout.count())));
    }
    if (!job.environment.empty()) {
        plist_t env = plist_new_dict();
        for (const auto& [name, value] : job.environment) {
            plist_dict_set_item(env, name.c_str(), plist_new_string(value.c_str()));
        }
        plist_dict_set_item(dict, "EnvironmentVariables", env);
    }
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(dict, &xml, &length);
    // A failed conversion leaves xml null and yields an empty string.
    std::string text(xml != nullptr ? xml : "", length);
    plist_to_xml_free(xml);
    return text;
}

}  // namespace velunor::standin
