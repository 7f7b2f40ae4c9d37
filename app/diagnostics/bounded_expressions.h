// Rewrites texts with an ordered list of ICU expressions in a time bounded by the text's length.
//
// Every rule works within a line: its matches never hold a line feed. A rule names its cues, short
// texts one of which each of its matches holds (in any letter case), and runs only on the lines that
// hold one: one scan of the text finds them for every rule at once, and each rule then matches the
// lines it may change, gathered into one text, in one pass.
//
// The expressions of one text, or one JSON document, share one limit of steps in proportion to its
// size (a step is the matcher's unit of time, some ten thousand of its operations). A text whose
// first pass reaches half of it is rewritten again piece by piece (a long line alone, short ones in
// runs, the lines of a run that runs out one by one) out of the other half, where each piece has a
// share of its own, in proportion to its length, that no other piece can take, and may use beyond it
// what the pieces before it left. A piece that runs out of what it may spend is replaced by the
// withheld line, never kept as it was; a few costly pieces, wherever they stand, withhold only
// themselves (a costly short line at most its run of short lines), and the ordinary ones keep their
// share.
#pragma once

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velunor::bounded {

// What a text, a document or a piece of one may still spend, in the matcher's steps.
struct Budget {
    int64_t remaining;  // for the whole text
    const std::function<bool()>* stopRequested;
    int64_t piece = 0;     // for what is being rewritten now
    bool stopped = false;  // the caller asked to stop, rather than the steps running out
};

// The whole budget of a text, or of a document, of this many bytes: no floor, so a short text
// spends no more than its length allows.
Budget budgetFor(size_t bytes, const std::function<bool()>* stopRequested);

// No limit of the whole: once a text is rewritten piece by piece, the shares bound what it spends.
inline constexpr int64_t kUnlimited = INT64_MAX / 2;

// What the pieces of a text (or the values of a document) may spend, so that a few costly pieces
// never use up what the ordinary ones need: each piece has its own share of the steps, in
// proportion to its characters, that no other piece can take; above it, it may use what the pieces
// before it left unspent, up to a limit of its own length. What a piece takes beyond its share (a
// piece whose share is under one step still runs, as long as the matcher counts nothing of it) is
// paid back only out of what later pieces leave, never out of their shares.
class Shares {
public:
    Shares(int64_t steps, int64_t characters);
    // In steps, at least one.
    int64_t allowance(int64_t characters) const;
    void spend(int64_t characters, int64_t steps);

private:
    static constexpr int64_t kUnit = int64_t{1} << 20;  // shares are kept in fractions of a step
    int64_t rate_;                                      // per character
    int64_t surplus_ = 0;  // left unspent by the pieces so far; below 0 while what was taken beyond is owed
};

struct Rule {
    // Lower-case texts of ASCII characters, one of which every match holds in some letter case
    // (also as a character whose case folding gives them, such as "ſ" for "s"). None: every line
    // may hold a match.
    std::vector<std::string> cues;
    // ICU syntax; a pattern that does not compile changes nothing.
    std::string pattern;
    // An ICU template: $1 for what the first group matched, the rest as written.
    std::string replacement;
    // When set, a match whose `group` it refuses stays as it is.
    bool (*accepts)(std::string_view) = nullptr;
    int group = 0;
    // When set, what the match becomes instead of the template: this text, as it is.
    std::string (*rewrite)(std::string_view match) = nullptr;
};

// Finds which rules a line may concern, for all rules at once in one pass over the line.
class CueScanner {
public:
    explicit CueScanner(const std::vector<Rule>& rules);
    // A bit for each rule (the first rule the lowest) whose cues occur in the text, and for each
    // rule without cues.
    uint64_t scan(const icu::UnicodeString& text) const;

    static constexpr size_t kMostRules = 64;

private:
    using State = uint16_t;
    State step(State state, char16_t lowerASCII) const { return next_[state][lowerASCII]; }
    std::vector<std::array<State, 128>> next_;
    std::vector<uint64_t> found_;  // the rules whose cue ends in each state
    uint64_t everywhere_ = 0;
};

// The rules compiled for one text, or one document: each on first use.
class Rewriter {
public:
    // `withheld` stands for a piece that ran out of what it may spend.
    Rewriter(std::vector<Rule> rules, std::string withheld);
    ~Rewriter();

    // The text with every rule applied in turn, under a budget of its own. None when the caller
    // asked to stop.
    std::optional<std::string> rewrite(std::string_view text, const std::function<bool()>* stopRequested);
    // The same, the first pass spending at most `firstPassSteps` of `budget` and the pieces, should
    // it run out, `laterSteps`; `used` grows by what it spent.
    std::optional<std::string> rewrite(std::string_view text, Budget& budget, int64_t firstPassSteps,
                                       int64_t laterSteps, int64_t& used);

    // The rules on `text` within `steps` of the budget: false when they ran out (or the caller
    // stopped it) before every rule had run, and the text is then not to be used. `used` is what it
    // spent.
    bool apply(icu::UnicodeString& text, Budget& budget, int64_t steps, int64_t& used);

private:
    class Expression;
    Expression* expression(size_t rule);
    bool applyRules(icu::UnicodeString& text, Budget& budget);
    bool applyRule(size_t rule, std::vector<icu::UnicodeString>& lines, std::vector<uint64_t>& masks, Budget& budget,
                   bool& changed);
    bool rewriteLines(const icu::UnicodeString& whole, int32_t from, int32_t to, Budget& budget, int64_t steps,
                      std::string& result, int64_t& spent);
    bool rewritePiece(const icu::UnicodeString& whole, int32_t from, int32_t to, Budget& budget, Shares& shares,
                      int64_t characters, std::string& result, int64_t& spent);

    std::vector<Rule> rules_;
    CueScanner cues_;
    std::string withheld_;
    std::vector<std::unique_ptr<Expression>> expressions_;
    std::vector<bool> compiled_;
};

}  // namespace velunor::bounded
