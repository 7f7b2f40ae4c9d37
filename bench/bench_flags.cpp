/*
 * Declares each bench's flags, takes in a command line and hands back checked values. option() and
 * toggle() record each flag under its name and in the order it was declared, with the default as
 * its starting value; parse() then overwrites values or switches toggles on, and usage() lists the
 * flags in that order. Values are checked only when read: integer() and number() parse the stored
 * text and enforce a range, and reading an undeclared name throws logic_error.
 */
#include "bench/bench_flags.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace velunor::bench {

Flags::Flags(std::string program, std::string description)
    : program_(std::move(program)), description_(std::move(description)) {}

Flags& Flags::option(const std::string& name, const std::string& valueName, const std::string& defaultValue,
                     const std::string& help) {
    order_.push_back(name);
    // An empty value name is what marks a toggle, so an option without one is shown as VALUE; the
    // value starts out as the default.
    flags_[name] = Flag{valueName.empty() ? "VALUE" : valueName, defaultValue, defaultValue, help, false};
    return *this;
}

Flags& Flags::toggle(const std::string& name, const std::string& help) {
    order_.push_back(name);
    flags_[name] = Flag{"", "", "", help, false};
    return *this;
}

// --help or -h returns false at once, wherever it appears; values taken before it have already
// been stored.
bool Flags::parse(const std::vector<std::string>& arguments) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help" || argument == "-h") return false;
        if (!argument.starts_with("--")) throw FlagError("unexpected argument '" + argument + "'");
        std::string name = argument.substr(2);
        std::optional<std::string> inlineValue;
        // Splits at the first '=': "--pace-ms=250" gives the name "pace-ms" and the value "250",
        // "--a=b=c" gives the value "b=c", and "--name=" gives an empty value.
        if (const auto equals = name.find('='); equals != std::string::npos) {
            inlineValue = name.substr(equals + 1);
            name.resize(equals);
        }
        auto found = flags_.find(name);
        if (found == flags_.end()) throw FlagError("unknown flag --" + name);
        Flag& flag = found->second;
        if (flag.valueName.empty()) {
            if (inlineValue) throw FlagError("--" + name + " takes no value");
            flag.on = true;
        } else if (inlineValue) {
            flag.value = *inlineValue;
        } else {
            if (i + 1 >= arguments.size()) throw FlagError("--" + name + " needs a value");
            // The next argument is taken as the value whatever it looks like, so "--duration
            // --help" sets the duration to "--help".
            flag.value = arguments[++i];
        }
    }
    return true;
}

const Flags::Flag& Flags::find(const std::string& name) const {
    auto found = flags_.find(name);
    if (found == flags_.end()) throw std::logic_error("undeclared flag --" + name);
    return found->second;
}

const std::string& Flags::text(const std::string& name) const { return find(name).value; }

bool Flags::isOn(const std::string& name) const { return find(name).on; }

int64_t Flags::integer(const std::string& name, int64_t min, int64_t max) const {
    const std::string& value = text(name);
    int64_t number = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    // from_chars must consume the whole text and takes no leading '+' or spaces, so "12ms" and "
    // 12" are both rejected, as is a number that does not fit.
    if (value.empty() || error != std::errc() || end != value.data() + value.size() || number < min || number > max) {
        throw FlagError("--" + name + " must be a whole number from " + std::to_string(min) + " to " +
                        std::to_string(max) + ", not '" + value + "'");
    }
    return number;
}

double Flags::number(const std::string& name, double min, double max) const {
    const std::string& value = text(name);
    char* end = nullptr;
    // strtod is skipped on empty text; a NaN or infinite result fails the isfinite check, and any
    // text left over after the number fails the end check.
    const double number = value.empty() ? NAN : std::strtod(value.c_str(), &end);
    if (value.empty() || end != value.c_str() + value.size() || !std::isfinite(number) || number < min ||
        number > max) {
        char range[96];
        std::snprintf(range, sizeof range, "%g to %g", min, max);
        throw FlagError("--" + name + " must be a number from " + range + ", not '" + value + "'");
    }
    return number;
}

std::string Flags::usage() const {
    std::string text = "usage: " + program_ + " [flags]\n" + description_ + "\n";
    for (const auto& name : order_) {
        const Flag& flag = flags_.at(name);
        std::string left = "  --" + name + (flag.valueName.empty() ? "" : " " + flag.valueName);
        // Pads flag names to a 28-character column; a longer one puts its help on the next line,
        // indented to that column.
        if (left.size() < 28)
            left.resize(28, ' ');
        else
            left += "\n" + std::string(28, ' ');
        text += left + flag.help;
        // Only options show a default; an empty default is shown as "none".
        if (!flag.valueName.empty())
            text += " (default: " + (flag.defaultValue.empty() ? std::string("none") : flag.defaultValue) + ")";
        text += "\n";
    }
    return text;
}

}  // namespace velunor::bench
