/*
 * Turns Info.plist bytes into an InfoDictionary through libplist and finds the plists that a
 * program or bundle carries. mainBundleInfo prefers a plist linked into the executable, reached
 * through weak symbols, and falls back to the enclosing .app's Contents/Info.plist.
 * readApplicationBundleIdentity reads another bundle's plist and derives its identifier and
 * display name. Each read and each parse is capped by infoPlistBudget.
 */
#include "platform/bundle_info.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <memory>

#include "platform/elf_section.h"
#include "platform/files.h"
#include "platform/process_handle.h"
#include "platform/property_list.h"
#include "platform/unique_fd.h"

extern "C" {
// Defined only in executables that embed their Info.plist (see velunor_embed_info_plist).
extern const unsigned char velunorEmbeddedInfoPlist[] __attribute__((weak));
// These are weak references: when the executable does not define them, their addresses are null,
// and mainBundleInfo checks for that before reading.
extern const std::size_t velunorEmbeddedInfoPlistSize __attribute__((weak));
}

namespace velunor::platform {
namespace {

// Only strings, arrays, booleans and unsigned integers are kept. Dictionaries and every other node
// type come back as Kind::other with no content. Arrays are converted item by item, recursively.
InfoValue convert(plist_t node) {
    InfoValue value;
    switch (plist_get_node_type(node)) {
        case PLIST_STRING: {
            char* text = nullptr;
            plist_get_string_val(node, &text);
            value.kind = InfoValue::Kind::string;
            value.string = text ? text : "";
            free(text);
            break;
        }
        case PLIST_ARRAY: {
            value.kind = InfoValue::Kind::array;
            // By its iterator: the library finds an item by its index one item at a time.
            plist_array_iter iterator = nullptr;
            plist_array_new_iter(node, &iterator);
            value.array.reserve(plist_array_get_size(node));
            // The iterator reports a null item after the last one, and that ends the loop.
            for (plist_t item = nullptr; iterator;) {
                plist_array_next_item(node, iterator, &item);
                if (!item) break;
                value.array.push_back(convert(item));
            }
            free(iterator);
            break;
        }
        case PLIST_BOOLEAN: {
            uint8_t flag = 0;
            plist_get_bool_val(node, &flag);
            value.kind = InfoValue::Kind::boolean;
            value.boolean = flag != 0;
            break;
        }
        case PLIST_UINT: {
            uint64_t number = 0;
            plist_get_uint_val(node, &number);
            value.kind = InfoValue::Kind::integer;
            value.integer = static_cast<int64_t>(number);
            break;
        }
        default: break;
    }
    return value;
}

// Any read error is dropped, so the caller sees only nullopt.
std::optional<std::string> readInfoPlistFile(const std::filesystem::path& path) {
    std::string error;
    return readFileCapped(path, infoPlistBudget().bytes, error);
}

}  // namespace

std::optional<InfoDictionary> InfoDictionary::parse(std::string_view bytes) {
    // owner frees the parsed tree when parse returns, after every value has been copied out.
    const PlistNode owner = parsePropertyList(bytes, infoPlistBudget());
    plist_t root = owner.get();
    if (!root || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;

    InfoDictionary result;
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(root, &iterator);
    while (iterator) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(root, iterator, &key, &item);
        if (!key) break;
        // A key that appears twice keeps its last value, because the map entry is overwritten.
        result.values_[key] = convert(item);
        free(key);
    }
    free(iterator);
    return result;
}

const InfoValue* InfoDictionary::find(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
}

std::optional<std::string> InfoDictionary::string(const std::string& key) const {
    const InfoValue* value = find(key);
    if (!value || value->kind != InfoValue::Kind::string) return std::nullopt;
    return value->string;
}

std::optional<std::filesystem::path> mainBundlePath() {
    auto exe = ownExecutablePath();
    if (!exe) return std::nullopt;
    auto bundle = exe->parent_path().parent_path().parent_path();
    // The executable's grandparent must be named Contents and the directory above it must end in
    // .app. The directory in between is not checked, so /Apps/Foo.app/Contents/MacOS/foo yields
    // /Apps/Foo.app.
    if (bundle.extension() != ".app" || exe->parent_path().parent_path().filename() != "Contents") {
        return std::nullopt;
    }
    return bundle;
}

const InfoDictionary& mainBundleInfo() {
    // This is a function-local static, so the lookup runs once even when callers arrive
    // concurrently. An embedded plist that fails to parse falls through to the bundle's file, and
    // when neither works the result is an empty dictionary.
    static const InfoDictionary info = [] {
        if (&velunorEmbeddedInfoPlistSize != nullptr && velunorEmbeddedInfoPlist != nullptr) {
            auto parsed = InfoDictionary::parse(std::string_view(
                reinterpret_cast<const char*>(velunorEmbeddedInfoPlist), velunorEmbeddedInfoPlistSize));
            if (parsed) return *parsed;
        }
        if (auto bundle = mainBundlePath()) {
            if (auto parsed = readBundleInfo(*bundle)) return *parsed;
        }
        return InfoDictionary{};
    }();
    return info;
}

std::optional<InfoDictionary> readBundleInfo(const std::filesystem::path& bundle) {
    auto bytes = readInfoPlistFile(bundle / "Contents" / "Info.plist");
    if (!bytes) return std::nullopt;
    return InfoDictionary::parse(*bytes);
}

std::optional<std::filesystem::path> applicationBundleOfExecutable(const std::filesystem::path& executable) {
    const auto macOS = executable.parent_path();
    const auto contents = macOS.parent_path();
    const auto bundle = contents.parent_path();
    // This is stricter than mainBundlePath: the middle directory must be MacOS, and the bundle
    // must have a name before .app.
    if (!executable.has_filename() || macOS.filename() != "MacOS" || contents.filename() != "Contents" ||
        bundle.extension() != ".app" || bundle.stem().empty()) {
        return std::nullopt;
    }
    return bundle;
}

std::optional<ApplicationBundleIdentity> readApplicationBundleIdentity(const std::filesystem::path& bundle) {
    auto info = readBundleInfo(bundle);
    if (!info) return std::nullopt;
    auto identifier = info->string("CFBundleIdentifier");
    if (!identifier || identifier->empty()) return std::nullopt;
    auto name = info->string("CFBundleDisplayName");
    // A display name that is present but empty is still used; only a missing or non-string value
    // moves on to the next choice.
    if (!name) name = info->string("CFBundleName");
    if (!name) {
        auto folder = bundle;
        // For /Apps/Foo.app/ the filename is empty, so its parent /Apps/Foo.app supplies the stem
        // Foo.
        if (!folder.has_filename()) folder = folder.parent_path();  // a trailing separator
        name = folder.stem().string();
    }
    return ApplicationBundleIdentity{std::move(*identifier), std::move(*name)};
}

std::optional<std::string> readEmbeddedInfoPlist(const std::filesystem::path& executable) {
    // Unlike readCodeIdentityOfFile, this open follows a final symbolic link.
    const UniqueFd fd(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    return readElfSection(fd.get(), ".velunor_info_plist", infoPlistBudget().bytes);
}

}  // namespace velunor::platform
