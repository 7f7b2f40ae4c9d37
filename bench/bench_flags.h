// Command-line flags of the benches: "--name value" or "--name=value", plus on/off switches.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace velunor::bench {

// A command line that cannot be used; the bench prints it with its usage and exits 64.
class FlagError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Flags {
public:
    Flags(std::string program, std::string description);

    // A flag that takes a value.
    Flags& option(const std::string& name, const std::string& valueName, const std::string& defaultValue,
                  const std::string& help);
    // A flag without a value, off unless given.
    Flags& toggle(const std::string& name, const std::string& help);

    // Parses the arguments after the program path. Returns false when --help was asked for.
    // Throws FlagError for an unknown flag, a missing value or a stray argument.
    bool parse(const std::vector<std::string>& arguments);

    const std::string& text(const std::string& name) const;
    bool isOn(const std::string& name) const;
    // The value as a whole number / a decimal number within [min, max]; throws FlagError otherwise.
    int64_t integer(const std::string& name, int64_t min, int64_t max) const;
    double number(const std::string& name, double min, double max) const;

    const std::string& program() const { return program_; }
    std::string usage() const;

private:
    struct Flag {
        std::string valueName;  // empty for a toggle
        std::string value;
        std::string defaultValue;
        std::string help;
        bool on = false;
    };
    const Flag& find(const std::string& name) const;

    std::string program_;
    std::string description_;
    std::vector<std::string> order_;
    std::map<std::string, Flag> flags_;
};

}  // namespace velunor::bench
