// The icons the model and the screens name. Every name the model chooses comes with a fallback; a
// catalog says which names exist, and symbolName() picks the first that does.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace velunor {

inline constexpr std::string_view missingSymbolName = "questionmark.circle";

class SymbolCatalog {
public:
    explicit SymbolCatalog(std::set<std::string, std::less<>> names) : names_(std::move(names)) {}

    // The icons shipped as app/resources/symbols/<name>.svg.
    static const SymbolCatalog& standard();

    bool contains(std::string_view name) const { return names_.find(name) != names_.end(); }
    const std::set<std::string, std::less<>>& names() const { return names_; }

    // <directory>/<name>.svg
    static std::filesystem::path iconFile(const std::filesystem::path& directory, std::string_view name);

private:
    std::set<std::string, std::less<>> names_;
};

// preferred when the catalog has it, else fallback when it has that, else "questionmark.circle".
std::string symbolName(const SymbolCatalog& catalog, std::string_view preferred, std::string_view fallback);

}  // namespace velunor
