// Reading property lists (XML or binary) that other programs wrote, under one budget for the whole
// file, in time linear in its size.
//
// The binary form is read with libplist 2.2, refusing what that library mishandles:
// - text holding a NUL character makes it abort on an assertion, or copy the text with its old length
//   and write heap bytes past it; text that is not valid UTF-8 (or UTF-16) is cut short or turned
//   into an empty key when the list is written back;
// - nesting: it frees (and its binary parser reads) recursively; a file of a megabyte nests 150,000
//   deep;
// - a binary date beyond what its getters convert is undefined;
// - cost: its binary parser copies a shared object every time it is referenced (a string, data or
//   UTF-16 text of a few hundred kilobytes, referenced 60,000 times from a file of a megabyte, asks
//   for tens of gigabytes), and a dictionary finds its keys in a table of 4096 buckets, so keys
//   that share a bucket cost a comparison with each other.
// All of that is measured in one linear pass over the bytes before the library sees them, a shared
// object measured once and its measure added at every reference; a list outside its budget is
// malformed as a whole.
//
// The XML form never reaches the library's own XML parser, which moves the rest of a text once for
// every entity or character reference in it (a string of a megabyte of "&amp;" costs seconds): it is
// read with expat and the tree is built from its events, counted against the budget as it grows and
// the time looked at as it goes.
#pragma once

#include <plist/plist.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace velunor::platform {

struct PlistFree {
    void operator()(plist_t node) const {
        if (node) plist_free(node);
    }
};
using PlistNode = std::unique_ptr<void, PlistFree>;

// Arrays and dictionaries inside one another, the outermost one included. Far beyond what any
// configuration nests, and far below what a recursive reader's stack can hold.
constexpr size_t maxPropertyListDepth = 128;

// What reading one file may cost, all of it together: its size, the nodes of the tree it expands
// to (a binary list's shared objects counted once for every reference, keys counted too), the
// bytes that tree holds, the entries of any one dictionary, and the CPU time of the reading thread.
// Nesting is bounded by maxPropertyListDepth.
struct PropertyListBudget {
    size_t bytes = 0;
    uint64_t nodes = 0;
    // What the parsed tree holds, summed over every reference before the library builds anything:
    // a string or a key its length in bytes, a UTF-16 text three bytes per unit (the UTF-8 it
    // becomes), data its length, an array or a dictionary eight bytes per entry. An XML list holds
    // no more than its own size (no shared references, and escapes and base64 only shorten).
    uint64_t materialisedBytes = 0;
    uint32_t dictionaryEntries = 0;
    std::chrono::nanoseconds time{0};
    // The reading thread's CPU time so far; empty for the real one. Tests put a clock of their own
    // here.
    std::function<std::chrono::nanoseconds()> clock;
};

// A bundle's Info.plist: a configuration of some hundred keys, a few thousand nodes for the largest
// applications, at most a megabyte on disk and a few in memory.
PropertyListBudget infoPlistBudget();

// The parsed list, or none when the bytes are not a property list, or hold such text anywhere (keys
// and values, nested ones too), or a date outside the years 1 to 9999 (in XML only in the form
// YYYY-MM-DDTHH:MM:SSZ), or nest too deep, or exceed the budget. A binary list whose references
// form a cycle is none too, and so is an XML one that is not well-formed, declares entities, refers
// to one it does not declare, or holds an element, a number, base64 or text where a property list
// has none. Whatever is returned can be read recursively. Takes time linear in the size of the
// bytes: the measure takes one step per object and per reference, however often an object is
// shared, and what the library then builds is bounded by the nodes and the materialised bytes of the
// budget.
PlistNode parsePropertyList(std::string_view bytes, const PropertyListBudget& budget);

// A date node of exactly `seconds` since 2001-01-01T00:00:00Z, the double as it is: libplist 2.2
// makes dates only from 32-bit seconds (1932 to 2069), so it is read from the binary form of a
// one-date list. None for what the binary form cannot hold.
PlistNode propertyListDate(double seconds);

}  // namespace velunor::platform
