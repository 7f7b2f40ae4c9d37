#include "app/diagnostics/bounded_expressions.h"

#include <unicode/uniset.h>

#include <algorithm>
#include <bitset>
#include <deque>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace velunor::bounded {
namespace {

using icu::UnicodeString;

std::string utf8(const UnicodeString& text) {
    std::string bytes;
    text.toUTF8String(bytes);
    return bytes;
}

// What one text (or one JSON document) may spend on all its expressions together: a share per
// character. Ordinary text costs a small part of it; an expression that turns quadratic on a long
// run of matching characters reaches it within a second or two for two megabytes, where it would
// otherwise take hours. The first pass over the whole text may spend half of it; should that run
// out, the rest of the text is rewritten again piece by piece out of what is left, so the time is
// bounded however many lines the text has.
constexpr int64_t kCharactersPerStep = 768;
// What one piece (a line, a run of short lines or a value of a document) may spend at most, of
// what the pieces before it left unspent, beyond its own share: enough for a costly but finite line
// to get through.
constexpr int64_t kPieceBaseSteps = 128;
constexpr int64_t kPieceCharactersPerStep = 2 * kCharactersPerStep;
// The matcher counts its steps only in blocks of some ten thousand operations, so a cost spread
// thinly over very many short lines would go uncounted: short lines are taken together, in runs of
// up to this many characters, and only the lines of a run that runs out one by one.
constexpr int32_t kShortLineCharacters = 512;
constexpr int32_t kRunCharacters = 16384;

int64_t pieceSteps(int64_t characters) { return kPieceBaseSteps + characters / kPieceCharactersPerStep; }

UBool spendStep(const void* context, int32_t /*steps*/) {
    auto* budget = static_cast<Budget*>(const_cast<void*>(context));
    if (budget->stopRequested && *budget->stopRequested && (*budget->stopRequested)()) budget->stopped = true;
    return !budget->stopped && --budget->remaining > 0 && --budget->piece > 0;
}

bool stopRequested(const std::function<bool()>* stop) { return stop && *stop && (*stop)(); }

int32_t lineEnd(const UnicodeString& text, int32_t from) {
    const int32_t end = text.indexOf(u'\n', from);
    return end < 0 ? text.length() : end;
}

std::vector<UnicodeString> splitLines(const UnicodeString& text) {
    std::vector<UnicodeString> lines;
    for (int32_t start = 0;;) {
        const int32_t end = lineEnd(text, start);
        lines.emplace_back(text, start, end - start);
        if (end == text.length()) return lines;
        start = end + 1;
    }
}

// A text as an ICU template gives it back: "\" and "$" escaped.
UnicodeString literalTemplate(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        if (c == '\\' || c == '$') escaped += '\\';
        escaped += c;
    }
    return UnicodeString::fromUTF8(escaped);
}

// The characters outside ASCII whose case folding holds ASCII letters ("ſ" folds to "s", "ß" to
// "ss", the Kelvin sign to "k"), with that folding: a case-insensitive expression matches them
// where it would match those letters.
class ASCIIFoldings {
public:
    static const ASCIIFoldings& shared() {
        static const ASCIIFoldings foldings;
        return foldings;
    }
    const std::u16string* find(char16_t c) const {
        if (!has_[c]) return nullptr;
        return &foldings_.at(c);
    }

private:
    ASCIIFoldings() {
        UErrorCode status = U_ZERO_ERROR;
        const icu::UnicodeSet changing(UnicodeString(u"[[:Changes_When_Casefolded:]-[\\u0000-\\u007F]]"), status);
        if (U_FAILURE(status)) return;
        for (int32_t range = 0; range < changing.getRangeCount(); ++range) {
            for (UChar32 c = changing.getRangeStart(range); c <= changing.getRangeEnd(range) && c <= 0xFFFF; ++c) {
                UnicodeString folded(c);
                folded.foldCase();
                std::u16string units(folded.getBuffer(), static_cast<size_t>(folded.length()));
                if (std::none_of(units.begin(), units.end(), [](char16_t unit) { return unit < 128; })) continue;
                has_.set(static_cast<size_t>(c));
                foldings_.emplace(static_cast<char16_t>(c), std::move(units));
            }
        }
    }
    std::bitset<65536> has_;
    std::unordered_map<char16_t, std::u16string> foldings_;
};

constexpr char16_t lowerASCII(char16_t c) { return c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c; }

// The longest a cue is taken: any part of a cue is one too, and the scanner's states stay few.
constexpr size_t kLongestCue = 32;

}  // namespace

Budget budgetFor(size_t bytes, const std::function<bool()>* stopRequested) {
    return Budget{static_cast<int64_t>(bytes) / kCharactersPerStep, stopRequested};
}

Shares::Shares(int64_t steps, int64_t characters)
    : rate_(std::max<int64_t>(steps, 0) * kUnit / std::max<int64_t>(characters, 1)) {}

int64_t Shares::allowance(int64_t characters) const {
    const int64_t own = rate_ * characters;
    const int64_t most = std::max(own, pieceSteps(characters) * kUnit);
    return std::max<int64_t>(1, std::min(own + std::max<int64_t>(surplus_, 0), most) / kUnit);
}

void Shares::spend(int64_t characters, int64_t steps) { surplus_ += rate_ * characters - steps * kUnit; }

CueScanner::CueScanner(const std::vector<Rule>& rules) {
    if (rules.size() > kMostRules) throw std::invalid_argument("more rules than a line's bits can tell apart");
    // A trie of the cues; then, breadth first, every missing move becomes the move of the longest
    // cue prefix that the text read so far ends in (Aho and Corasick).
    constexpr int32_t kNone = -1;
    std::vector<std::array<int32_t, 128>> moves(1);
    moves[0].fill(kNone);
    found_.assign(1, 0);
    for (size_t rule = 0; rule < rules.size(); ++rule) {
        const uint64_t bit = uint64_t{1} << rule;
        if (rules[rule].cues.empty()) everywhere_ |= bit;
        for (const std::string& cue : rules[rule].cues) {
            size_t state = 0;
            size_t length = 0;
            for (const char c : cue) {
                const auto unit = static_cast<unsigned char>(c);
                if (unit >= 128 || length == kLongestCue) break;
                ++length;
                const auto symbol = static_cast<size_t>(lowerASCII(unit));
                if (moves[state][symbol] == kNone) {
                    moves[state][symbol] = static_cast<int32_t>(moves.size());
                    moves.emplace_back().fill(kNone);
                    found_.push_back(0);
                }
                state = static_cast<size_t>(moves[state][symbol]);
            }
            if (length == 0) everywhere_ |= bit;
            found_[state] |= bit;
        }
    }
    if (moves.size() > UINT16_MAX) throw std::invalid_argument("cues too many to scan for");
    std::vector<int32_t> fallback(moves.size(), 0);
    std::deque<int32_t> queue;
    for (auto& move : moves[0]) {
        if (move == kNone) {
            move = 0;
        } else {
            queue.push_back(move);
        }
    }
    while (!queue.empty()) {
        const int32_t state = queue.front();
        queue.pop_front();
        found_[static_cast<size_t>(state)] |= found_[static_cast<size_t>(fallback[static_cast<size_t>(state)])];
        for (size_t symbol = 0; symbol < 128; ++symbol) {
            int32_t& move = moves[static_cast<size_t>(state)][symbol];
            const int32_t inherited = moves[static_cast<size_t>(fallback[static_cast<size_t>(state)])][symbol];
            if (move == kNone) {
                move = inherited;
            } else {
                fallback[static_cast<size_t>(move)] = inherited;
                queue.push_back(move);
            }
        }
    }
    next_.resize(moves.size());
    for (size_t state = 0; state < moves.size(); ++state)
        for (size_t symbol = 0; symbol < 128; ++symbol) next_[state][symbol] = static_cast<State>(moves[state][symbol]);
}

uint64_t CueScanner::scan(const UnicodeString& text) const {
    const ASCIIFoldings& foldings = ASCIIFoldings::shared();
    uint64_t found = everywhere_;
    State state = 0;
    const char16_t* units = text.getBuffer();
    for (int32_t i = 0; i < text.length(); ++i) {
        const char16_t unit = units[i];
        if (unit < 128) {
            state = step(state, lowerASCII(unit));
            found |= found_[state];
        } else if (const std::u16string* folded = foldings.find(unit)) {
            for (const char16_t part : *folded) {
                state = part < 128 ? step(state, lowerASCII(part)) : 0;
                found |= found_[state];
            }
        } else {
            state = 0;
        }
    }
    return found;
}

// A rule's expression, compiled once for the texts of one rewriter and matched against text after
// text.
class Rewriter::Expression {
public:
    explicit Expression(const std::string& pattern) {
        UErrorCode status = U_ZERO_ERROR;
        UParseError where;
        pattern_.reset(icu::RegexPattern::compile(UnicodeString::fromUTF8(pattern), 0, where, status));
        if (U_FAILURE(status)) {
            pattern_.reset();
            return;
        }
        matcher_.reset(pattern_->matcher(status));
        if (U_FAILURE(status)) matcher_.reset();
    }

    bool usable() const { return matcher_ != nullptr; }

    // Every match of `text` replaced in one pass; `replaced` tells whether there was one. False when
    // the budget ran out (or the caller stopped it) before the end: the text is then not to be used.
    bool replaceAll(UnicodeString& text, const Rule& rule, const UnicodeString& replacement, Budget& budget,
                    bool& replaced) {
        UErrorCode status = U_ZERO_ERROR;
        matcher_->reset(text);
        matcher_->setMatchCallback(spendStep, &budget, status);
        if (U_FAILURE(status)) return false;
        UnicodeString result;
        replaced = false;
        while (matcher_->find(status) && U_SUCCESS(status)) {
            if (rule.accepts) {
                const UnicodeString group = matcher_->group(rule.group, status);
                if (U_FAILURE(status)) break;
                if (!rule.accepts(utf8(group))) continue;
            }
            if (rule.rewrite) {
                const UnicodeString match = matcher_->group(status);
                if (U_FAILURE(status)) break;
                matcher_->appendReplacement(result, literalTemplate(rule.rewrite(utf8(match))), status);
            } else {
                matcher_->appendReplacement(result, replacement, status);
            }
            if (U_FAILURE(status)) break;
            replaced = true;
        }
        if (U_FAILURE(status)) return false;
        if (!replaced) return true;
        matcher_->appendTail(result);
        text = std::move(result);
        return true;
    }

private:
    std::unique_ptr<icu::RegexPattern> pattern_;
    std::unique_ptr<icu::RegexMatcher> matcher_;
};

Rewriter::Rewriter(std::vector<Rule> rules, std::string withheld)
    : rules_(std::move(rules)),
      cues_(rules_),
      withheld_(std::move(withheld)),
      expressions_(rules_.size()),
      compiled_(rules_.size(), false) {}

Rewriter::~Rewriter() = default;

Rewriter::Expression* Rewriter::expression(size_t rule) {
    if (!compiled_[rule]) {
        compiled_[rule] = true;
        expressions_[rule] = std::make_unique<Expression>(rules_[rule].pattern);
        if (!expressions_[rule]->usable()) expressions_[rule].reset();
    }
    return expressions_[rule].get();
}

bool Rewriter::apply(UnicodeString& text, Budget& budget, int64_t steps, int64_t& used) {
    budget.piece = steps;
    const bool done = applyRules(text, budget);
    used = steps - std::max<int64_t>(budget.piece, 0);
    return done;
}

bool Rewriter::applyRules(UnicodeString& text, Budget& budget) {
    std::vector<UnicodeString> lines = splitLines(text);
    std::vector<uint64_t> masks(lines.size());
    uint64_t any = 0;
    for (size_t line = 0; line < lines.size(); ++line) any |= masks[line] = cues_.scan(lines[line]);
    bool changed = false;
    for (size_t rule = 0; rule < rules_.size(); ++rule) {
        if (!(any & (uint64_t{1} << rule))) continue;
        bool ruleChanged = false;
        if (!applyRule(rule, lines, masks, budget, ruleChanged)) return false;
        if (ruleChanged) {
            changed = true;
            any = 0;
            for (const uint64_t mask : masks) any |= mask;
        }
    }
    if (!changed) return true;
    text.remove();
    for (size_t line = 0; line < lines.size(); ++line) {
        if (line > 0) text.append(u'\n');
        text.append(lines[line]);
    }
    return true;
}

// The rule on the lines whose cues it has, gathered into one text: one pass of the matcher, whose
// steps are counted together. Its matches never hold a line feed, so they are the ones it finds
// in each line on its own.
bool Rewriter::applyRule(size_t rule, std::vector<UnicodeString>& lines, std::vector<uint64_t>& masks, Budget& budget,
                         bool& changed) {
    Expression* compiled = expression(rule);
    if (!compiled) return true;
    const uint64_t bit = uint64_t{1} << rule;
    std::vector<size_t> concerned;
    for (size_t line = 0; line < lines.size(); ++line)
        if (masks[line] & bit) concerned.push_back(line);
    const UnicodeString replacement = UnicodeString::fromUTF8(rules_[rule].replacement);
    bool replaced = false;
    const auto rewritten = [&](size_t line, UnicodeString text) {
        if (!replaced || text == lines[line]) return;
        changed = true;
        lines[line] = std::move(text);
        masks[line] = cues_.scan(lines[line]);
    };
    if (concerned.size() == 1) {
        UnicodeString text = lines[concerned[0]];
        if (!compiled->replaceAll(text, rules_[rule], replacement, budget, replaced)) return false;
        rewritten(concerned[0], std::move(text));
        return true;
    }
    int32_t length = 0;
    for (const size_t line : concerned) length += lines[line].length() + 1;
    UnicodeString gathered(length, 0, 0);
    for (const size_t line : concerned) {
        if (line != concerned.front()) gathered.append(u'\n');
        gathered.append(lines[line]);
    }
    if (!compiled->replaceAll(gathered, rules_[rule], replacement, budget, replaced)) return false;
    if (!replaced) return true;
    std::vector<UnicodeString> parts = splitLines(gathered);
    if (parts.size() == concerned.size()) {
        for (size_t part = 0; part < parts.size(); ++part) rewritten(concerned[part], std::move(parts[part]));
        return true;
    }
    // A match that took a line feed with it: the rule's lines one by one, where it cannot.
    for (const size_t line : concerned) {
        UnicodeString text = lines[line];
        if (!compiled->replaceAll(text, rules_[rule], replacement, budget, replaced)) return false;
        rewritten(line, std::move(text));
    }
    return true;
}

// Appends the lines whole[from, to) rewritten within `steps`, adding what it spent to `spent`. One
// line runs with all of them and is withheld should they run out. Several try themselves whole
// with half; should that run out, they split at the line break nearest their middle, and each half
// goes the same way with its share of what is left. A part that has nothing left is withheld: a
// costly short line withholds a neighbourhood of its run no larger than its share could look at,
// and the parts tried are never more than three for each step spent, so the work the matcher does
// not count (it counts in blocks of some ten thousand operations) stays bounded too. False when the
// caller stopped it.
bool Rewriter::rewriteLines(const UnicodeString& whole, int32_t from, int32_t to, Budget& budget, int64_t steps,
                            std::string& result, int64_t& spent) {
    if (steps <= 0) {
        // Withheld line by line, so that the text keeps its lines.
        for (int32_t start = from;;) {
            const int32_t end = std::min(lineEnd(whole, start), to);
            result += withheld_;
            if (end == to) return true;
            result += '\n';
            start = end + 1;
        }
    }
    if (stopRequested(budget.stopRequested)) return false;
    UnicodeString part(whole, from, to - from);
    const int32_t firstBreak = part.indexOf(u'\n');
    int64_t used = 0;
    const bool done = apply(part, budget, firstBreak < 0 ? steps : std::max<int64_t>(1, steps / 2), used);
    spent += used;
    if (done) {
        result += utf8(part);
        return true;
    }
    if (budget.stopped) return false;
    if (firstBreak < 0) {
        result += withheld_;
        return true;
    }
    // The line break nearest the middle: the last one before it, or else the first one after it.
    const int32_t middle = from + (to - from) / 2;
    int32_t split = whole.lastIndexOf(u'\n', from, middle - from + 1);
    if (split < 0) split = from + firstBreak;
    const int64_t left = steps - used;
    const int64_t firstShare = left * (split - from) / std::max<int32_t>(1, to - from);
    int64_t firstSpent = 0;
    if (!rewriteLines(whole, from, split, budget, firstShare, result, firstSpent)) return false;
    spent += firstSpent;
    result += '\n';
    return rewriteLines(whole, split + 1, to, budget, left - firstSpent, result, spent);
}

// Appends whole[from, to) rewritten as one piece of `characters` (its line feed counted), within
// its allowance from `shares` (a long line, or a run of short ones, see rewriteLines). False when
// the caller stopped it.
bool Rewriter::rewritePiece(const UnicodeString& whole, int32_t from, int32_t to, Budget& budget, Shares& shares,
                            int64_t characters, std::string& result, int64_t& spent) {
    int64_t used = 0;
    if (!rewriteLines(whole, from, to, budget, shares.allowance(characters), result, used)) return false;
    spent += used;
    shares.spend(characters, used);
    return true;
}

std::optional<std::string> Rewriter::rewrite(std::string_view input, Budget& budget, int64_t firstPassSteps,
                                             int64_t laterSteps, int64_t& used) {
    if (stopRequested(budget.stopRequested)) return std::nullopt;
    const UnicodeString whole =
        UnicodeString::fromUTF8(icu::StringPiece(input.data(), static_cast<int32_t>(input.size())));
    UnicodeString attempt = whole;
    int64_t firstUsed = 0;
    const bool done = apply(attempt, budget, firstPassSteps, firstUsed);
    used += firstUsed;
    if (done) return utf8(attempt);
    if (budget.stopped) return std::nullopt;
    if (whole.indexOf(u'\n') < 0) return withheld_;  // it was one line

    // From here the shares bound what the text spends: each piece, a long line or a run of short
    // ones, has its part of `laterSteps` in proportion to its length, so that one line of hostile
    // text costs little more than itself and, however many there are and wherever they stand, every
    // other line keeps its share.
    const int64_t remaining = budget.remaining;
    budget.remaining = kUnlimited;
    Shares shares(laterSteps, whole.length() + 1);
    std::string result;
    std::optional<std::string> outcome;
    for (int32_t start = 0;;) {
        if (stopRequested(budget.stopRequested)) break;
        int32_t end = lineEnd(whole, start);
        if (end - start < kShortLineCharacters) {
            while (end < whole.length()) {
                const int32_t next = lineEnd(whole, end + 1);
                if (next - (end + 1) >= kShortLineCharacters || next - start > kRunCharacters) break;
                end = next;
            }
        }
        if (!rewritePiece(whole, start, end, budget, shares, end - start + 1, result, used)) break;
        if (end == whole.length()) {
            outcome = std::move(result);
            break;
        }
        result += '\n';
        start = end + 1;
    }
    budget.remaining = remaining;
    return outcome;
}

std::optional<std::string> Rewriter::rewrite(std::string_view text, const std::function<bool()>* stopRequested) {
    Budget budget = budgetFor(text.size(), stopRequested);
    const int64_t steps = budget.remaining;
    int64_t used = 0;
    return rewrite(text, budget, steps / 2, steps - steps / 2, used);
}

}  // namespace velunor::bounded
