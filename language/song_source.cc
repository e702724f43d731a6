// Song source compiler: lexing, parsing, laying phrases onto channels, and
// the checks that keep the result a valid module.
#include "language/song_source.h"

#include <algorithm>
#include <cstdlib>
#include <array>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <variant>

#include "format/module_format.h"
#include "format/module_layout.h"
#include "language/song_columns.h"

namespace zef {

namespace {

constexpr int64_t MAX_ROWS = 65535;           // row_count and master track length are 16-bit
constexpr int64_t MAX_TRANSPOSE = 191;         // C-0 to B-15
constexpr int64_t PHRASE_WORK_LIMIT = 1 << 22;  // rows and placements laid through phrases: 64 full channels
constexpr size_t MAX_NESTING = 64;              // phrases inside phrases
constexpr int MAX_CHANNELS = 255;
constexpr int MAX_ROUTES = 255;

struct Location {
    int line = 0;
    int column = 0;
};

// ---------------------------------------------------------------------------
// Diagnostics

class Diagnostics {
public:
    void error(Location at, std::string message) {
        if (!seen_.insert({at.line, at.column}).second) return;  // one problem per place
        errors_.push_back({at.line, at.column, std::move(message)});
    }
    bool any() const { return !errors_.empty(); }
    size_t count() const { return errors_.size(); }
    bool full() const { return errors_.size() >= MAX_SOURCE_ERRORS; }

    std::vector<SourceError> take() {
        std::stable_sort(errors_.begin(), errors_.end(), [](const SourceError& a, const SourceError& b) {
            return a.line != b.line ? a.line < b.line : a.column < b.column;
        });
        if (errors_.size() > MAX_SOURCE_ERRORS) errors_.resize(MAX_SOURCE_ERRORS);
        return std::move(errors_);
    }

private:
    std::vector<SourceError> errors_;
    std::set<std::pair<int, int>> seen_;
};

size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// " (did you mean 'cutoff'?)" for the closest of `candidates`, if close.
std::string suggestion(std::string_view word, const std::vector<std::string>& candidates) {
    const std::string* best = nullptr;
    size_t best_distance = std::max<size_t>(2, word.size() / 3) + 1;
    for (const std::string& candidate : candidates) {
        const size_t distance = edit_distance(word, candidate);
        if (distance < best_distance) {
            best_distance = distance;
            best = &candidate;
        }
    }
    return best == nullptr ? std::string() : " (did you mean '" + *best + "'?)";
}

std::string join(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : ", ") + word;
    return text;
}

// ---------------------------------------------------------------------------
// Lexer: each line becomes words, strings and the marks = : ->

enum class TokenKind { WORD, STRING, EQUALS, COLON, ARROW };

struct Token {
    TokenKind kind = TokenKind::WORD;
    std::string text;
    Location at;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

bool ends_word(std::string_view text, size_t i) {
    const char c = text[i];
    return is_space(c) || c == '=' || c == ':' || c == '"' || (c == '-' && i + 1 < text.size() && text[i + 1] == '>');
}

std::vector<Token> lex_line(std::string_view text, int line, Diagnostics& diagnostics) {
    std::vector<Token> tokens;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        const Location at{line, static_cast<int>(i) + 1};
        if (is_space(c)) {
            ++i;
        } else if (c == '#') {
            break;  // a comment runs to the end of the line
        } else if (c == '=') {
            tokens.push_back({TokenKind::EQUALS, "=", at});
            ++i;
        } else if (c == ':') {
            tokens.push_back({TokenKind::COLON, ":", at});
            ++i;
        } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '>') {
            tokens.push_back({TokenKind::ARROW, "->", at});
            i += 2;
        } else if (c == '"') {
            std::string value;
            ++i;
            bool closed = false;
            while (i < text.size()) {
                if (text[i] == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                if (text[i] == '\\' && i + 1 < text.size()) ++i;
                value += text[i++];
            }
            if (!closed) {
                diagnostics.error(at, "the string has no closing '\"'");
                return {};
            }
            tokens.push_back({TokenKind::STRING, std::move(value), at});
        } else {
            const size_t start = i;
            while (i < text.size() && !ends_word(text, i)) ++i;
            tokens.push_back({TokenKind::WORD, std::string(text.substr(start, i - start)), at});
        }
    }
    return tokens;
}

// A decimal number with an optional sign, or 0x hexadecimal.
std::optional<int64_t> parse_integer(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty() || text.size() > 12) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
            digit = (c | 0x20) - 'a' + 10;
        } else {
            return std::nullopt;
        }
        value = value * base + digit;
    }
    return negative ? -value : value;
}

bool is_identifier(std::string_view text) {
    if (text.empty()) return false;
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!letter(text[0])) return false;
    return std::all_of(text.begin(), text.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// The value of a ramp from `from` at row `first` to `to` at row `last` in
// `row`: from + (to - from) x (row - first) / (last - first), rounded half
// away from zero, in integers (so the first and last rows are exact).
int64_t ramp_value(int64_t from, int64_t to, int64_t first, int64_t last, int64_t row) {
    const int64_t denominator = last - first;
    const int64_t numerator = from * denominator + (to - from) * (row - first);
    return numerator >= 0 ? (2 * numerator + denominator) / (2 * denominator)
                          : -((2 * -numerator + denominator) / (2 * denominator));
}

// ---------------------------------------------------------------------------
// The parsed source

struct Cell {
    bool named = false;  // name=value; otherwise a bare note, '.' or 'off'
    std::string name;
    Location name_at;
    std::string value;
    Location value_at;
};

struct RowItem {
    int64_t row = 0;
    Location at;
    std::vector<Cell> cells;
};

struct PlayItem {
    std::string phrase;
    Location at;  // of the phrase name
    std::optional<int64_t> start;
    int64_t times = 1;
    std::optional<int64_t> every;
    int64_t transpose = 0;
    int64_t column = 1;  // the note column that the phrase's first note column plays in
};

// 'ramp NAME=FROM..TO rows=FIRST..LAST every=N': NAME goes in a straight
// line from FROM at row FIRST to TO at row LAST, written every N rows.
struct RampItem {
    Cell cell;  // the parameter; its value is the text FROM..TO
    int64_t from = 0, to = 0;
    int64_t first = 0, last = 0;
    Location at;  // of the rows
    int64_t every = 1;
};

struct RestItem {
    int64_t rows = 0;
};

using BlockItem = std::variant<RowItem, PlayItem, RampItem, RestItem>;

struct Block {
    bool phrase = false;
    std::string name;
    Location at;
    int64_t length = 0;  // phrases
    std::vector<BlockItem> items;
};

struct Setting {
    int64_t value = 0;
    Location at;
};

struct ChannelDecl {
    std::string name;
    Location at;
    uint8_t type = 0;
    std::optional<Setting> voices, first_row, last_row, rows;
};

struct RouteDecl {
    std::string source, destination;
    Location source_at, destination_at;
    uint8_t amount = 255;
};

struct OrderDecl {
    bool unchecked = false;  // 'order!': any list of channels
    Location at;
    std::vector<std::pair<std::string, Location>> names;
};

struct SongSource {
    std::optional<Setting> bpm, rows_per_beat, song_rows;
    bool has_name = false;
    std::string name;
    std::vector<ChannelDecl> channels;
    std::vector<RouteDecl> routes;
    std::optional<OrderDecl> order;
    // Deques, so that the block being parsed keeps its address.
    std::deque<Block> phrases;
    std::deque<Block> tracks;
};

// ---------------------------------------------------------------------------
// Parser

class Parser {
public:
    Parser(SongSource& song, Diagnostics& diagnostics) : song_(song), diagnostics_(diagnostics) {}

    void parse(std::string_view source) {
        int line_number = 0;
        size_t start = 0;
        while (start <= source.size() && !diagnostics_.full()) {
            size_t end = source.find('\n', start);
            if (end == std::string_view::npos) end = source.size();
            ++line_number;
            tokens_ = lex_line(source.substr(start, end - start), line_number, diagnostics_);
            line_ = line_number;
            if (!tokens_.empty()) statement();
            start = end + 1;
        }
        if (block_ != nullptr) {
            diagnostics_.error(block_->at, std::string(block_->phrase ? "phrase '" : "track '") + block_->name +
                                               "' has no 'end'");
        }
    }

private:
    // --- token helpers

    Location end_of_line() const {
        if (tokens_.empty()) return {line_, 1};
        const Token& last = tokens_.back();
        return {line_, last.at.column + static_cast<int>(last.text.size()) + (last.kind == TokenKind::STRING ? 2 : 0)};
    }

    void fail(Location at, std::string message) { diagnostics_.error(at, std::move(message)); }

    bool word_at(size_t i) const { return i < tokens_.size() && tokens_[i].kind == TokenKind::WORD; }

    // Tokens i, i + 1 and i + 2 are WORD = WORD.
    bool key_value_at(size_t i) const {
        return word_at(i) && i + 1 < tokens_.size() && tokens_[i + 1].kind == TokenKind::EQUALS && word_at(i + 2);
    }

    // A number within [low, high] from token i, reporting what it should be.
    std::optional<int64_t> number(size_t i, const std::string& what, int64_t low, int64_t high) {
        if (i >= tokens_.size()) {
            fail(end_of_line(), what + " is missing");
            return std::nullopt;
        }
        const Token& token = tokens_[i];
        const std::optional<int64_t> value =
            token.kind == TokenKind::WORD ? parse_integer(token.text) : std::nullopt;
        if (!value) {
            fail(token.at, what + " must be a number, not '" + token.text + "'");
            return std::nullopt;
        }
        if (*value < low || *value > high) {
            fail(token.at, what + " must be " + std::to_string(low) + " to " + std::to_string(high) + ", not " +
                               token.text);
            return std::nullopt;
        }
        return value;
    }

    bool no_more(size_t i) {
        if (i < tokens_.size()) {
            fail(tokens_[i].at, "unexpected '" + tokens_[i].text + "' at the end of the line");
            return false;
        }
        return true;
    }

    struct Option {
        std::string key;
        Location key_at;
        size_t value_index = 0;
    };

    // key=value pairs from token i on; false after reporting a malformed one.
    bool options(size_t i, std::vector<Option>& out) {
        while (i < tokens_.size()) {
            if (!key_value_at(i)) {
                fail(tokens_[i].at, "expected an option written key=value, not '" + tokens_[i].text + "'");
                return false;
            }
            for (const Option& seen : out) {
                if (seen.key == tokens_[i].text) {
                    fail(tokens_[i].at, "'" + seen.key + "' is given twice");
                    return false;
                }
            }
            out.push_back({tokens_[i].text, tokens_[i].at, i + 2});
            i += 3;
        }
        return true;
    }

    // --- statements

    void statement() {
        const Token& first = tokens_[0];
        if (first.kind != TokenKind::WORD) {
            fail(first.at, "a line starts with a statement or a row number, not '" + first.text + "'");
            return;
        }
        const std::string& keyword = first.text;
        if (block_ != nullptr) {
            if (keyword == "end") {
                no_more(1);
                block_ = nullptr;
                return;
            }
            if (keyword == "play") return play();
            if (keyword == "ramp") return ramp();
            if (keyword == "rest") return rest();
            if (parse_integer(keyword) || (tokens_.size() > 1 && tokens_[1].kind == TokenKind::COLON)) return row();
            if (is_top_level(keyword)) {
                fail(first.at, "'" + keyword + "' cannot stand inside " + block_description() +
                                   " (opened at line " + std::to_string(block_->at.line) + "): is an 'end' missing?");
                block_ = nullptr;
                // Read on as if the block had been closed, and take its
                // 'end' when it comes without a second complaint.
                stray_end_expected_ = true;
            } else {
                fail(first.at, "unknown statement '" + keyword + "' in " + block_description() +
                                   " (rows are written 'ROW: name=value ...'; also 'play', 'ramp', 'rest', 'end')");
                return;
            }
        }
        if (keyword == "song") return song_name();
        if (keyword == "bpm") return header_value(song_.bpm, "bpm", 1, 255);
        if (keyword == "rows_per_beat") return header_value(song_.rows_per_beat, "rows_per_beat", 1, 255);
        if (keyword == "song_rows") return header_value(song_.song_rows, "song_rows", INT32_MIN, INT32_MAX);
        if (keyword == "channel") return channel();
        if (keyword == "route") return route();
        if (keyword == "order" || keyword == "order!") return order(keyword == "order!");
        if (keyword == "phrase" || keyword == "track") {
            stray_end_expected_ = false;
            return open_block(keyword == "phrase");
        }
        if (keyword == "end") {
            if (!stray_end_expected_) fail(first.at, "'end' without a phrase or track to close");
            stray_end_expected_ = false;
            return;
        }
        if (keyword == "play" || keyword == "ramp" || keyword == "rest" || parse_integer(keyword)) {
            fail(first.at, "'" + keyword + "' belongs inside a phrase or a track");
            return;
        }
        static const std::vector<std::string> STATEMENTS = {"song",  "bpm",   "rows_per_beat", "song_rows", "channel",
                                                            "route", "order", "phrase",        "track"};
        fail(first.at, "unknown statement '" + keyword + "'" + suggestion(keyword, STATEMENTS));
    }

    static bool is_top_level(const std::string& keyword) {
        return keyword == "song" || keyword == "bpm" || keyword == "rows_per_beat" || keyword == "song_rows" ||
               keyword == "channel" || keyword == "route" || keyword == "order" || keyword == "order!" ||
               keyword == "phrase" || keyword == "track";
    }

    std::string block_description() const {
        return std::string(block_->phrase ? "phrase '" : "track '") + block_->name + "'";
    }

    void song_name() {
        if (song_.has_name) {
            fail(tokens_[0].at, "the song's name is given twice");
            return;
        }
        if (tokens_.size() < 2 || (tokens_[1].kind != TokenKind::STRING && tokens_[1].kind != TokenKind::WORD)) {
            fail(tokens_.size() < 2 ? end_of_line() : tokens_[1].at, "expected the song's name, as in song \"Name\"");
            return;
        }
        song_.has_name = true;
        song_.name = tokens_[1].text;
        no_more(2);
    }

    void header_value(std::optional<Setting>& field, const std::string& what, int64_t low, int64_t high) {
        if (field) {
            fail(tokens_[0].at, "'" + what + "' is given twice (first at line " + std::to_string(field->at.line) + ")");
            return;
        }
        const std::optional<int64_t> value = number(1, what, low, high);
        if (!value) return;
        field = Setting{*value, tokens_[1].at};
        no_more(2);
    }

    void channel() {
        if (!word_at(1) || !is_identifier(tokens_[1].text)) {
            fail(tokens_.size() > 1 ? tokens_[1].at : end_of_line(),
                 "expected a channel name (letters, digits and _) after 'channel'");
            return;
        }
        ChannelDecl decl;
        decl.name = tokens_[1].text;
        decl.at = tokens_[1].at;
        if (!word_at(2)) {
            fail(tokens_.size() > 2 ? tokens_[2].at : end_of_line(),
                 "expected the device type of channel '" + decl.name + "'");
            return;
        }
        const std::optional<uint8_t> type = channel_type_from_name(tokens_[2].text);
        if (!type) {
            std::vector<std::string> names;
            for (int t = 0; t < CHANNEL_TYPE_LIMIT; ++t) {
                if (t == CHANNEL_MASTER_TRACK || has_device(static_cast<uint8_t>(t))) {
                    names.push_back(channel_type_name(static_cast<uint8_t>(t)));
                }
            }
            fail(tokens_[2].at, "unknown device type '" + tokens_[2].text + "'" + suggestion(tokens_[2].text, names) +
                                    "; the types are " + join(names));
            return;
        }
        decl.type = *type;
        std::vector<Option> settings;
        if (!options(3, settings)) return;
        for (const Option& option : settings) {
            std::optional<Setting>* field = nullptr;
            int64_t high = MAX_ROWS;
            if (option.key == "voices") {
                field = &decl.voices;
                high = decl.type == CHANNEL_POLY_SYNTH ? MAX_VOICES : 255;
            } else if (option.key == "first_row") {
                field = &decl.first_row;
            } else if (option.key == "last_row") {
                field = &decl.last_row;
            } else if (option.key == "rows") {
                field = &decl.rows;
            } else {
                fail(option.key_at, "unknown channel setting '" + option.key + "'" +
                                        suggestion(option.key, {"voices", "first_row", "last_row", "rows"}) +
                                        "; the settings are voices, first_row, last_row and rows");
                return;
            }
            if (decl.type == CHANNEL_MASTER_TRACK && option.key != "rows") {
                fail(option.key_at, "a master-track channel has no '" + option.key + "' (only rows)");
                return;
            }
            const std::optional<int64_t> value = number(option.value_index, option.key, 0, high);
            if (!value) return;
            *field = Setting{*value, tokens_[option.value_index].at};
        }
        song_.channels.push_back(std::move(decl));
    }

    void route() {
        RouteDecl decl;
        if (!word_at(1) || !word_at(3) || tokens_.size() < 4 || tokens_[2].kind != TokenKind::ARROW) {
            fail(tokens_.size() > 1 ? tokens_[1].at : end_of_line(),
                 "expected a route written 'route SOURCE -> DESTINATION AMOUNT'");
            return;
        }
        decl.source = tokens_[1].text;
        decl.source_at = tokens_[1].at;
        decl.destination = tokens_[3].text;
        decl.destination_at = tokens_[3].at;
        if (tokens_.size() > 4) {
            const std::optional<int64_t> amount = number(4, "the route's amount", 0, 255);
            if (!amount) return;
            decl.amount = static_cast<uint8_t>(*amount);
            if (!no_more(5)) return;
        }
        song_.routes.push_back(std::move(decl));
    }

    void order(bool unchecked) {
        if (song_.order) {
            fail(tokens_[0].at, "the processing order is given twice (first at line " +
                                    std::to_string(song_.order->at.line) + ")");
            return;
        }
        OrderDecl decl;
        decl.unchecked = unchecked;
        decl.at = tokens_[0].at;
        for (size_t i = 1; i < tokens_.size(); ++i) {
            if (!word_at(i)) {
                fail(tokens_[i].at, "expected a channel name in the order, not '" + tokens_[i].text + "'");
                return;
            }
            decl.names.push_back({tokens_[i].text, tokens_[i].at});
        }
        song_.order = std::move(decl);
    }

    void open_block(bool phrase) {
        const char* kind = phrase ? "phrase" : "track";
        if (!word_at(1) || !is_identifier(tokens_[1].text)) {
            fail(tokens_.size() > 1 ? tokens_[1].at : end_of_line(),
                 std::string("expected a name (letters, digits and _) after '") + kind + "'");
            return;
        }
        Block block;
        block.phrase = phrase;
        block.name = tokens_[1].text;
        block.at = tokens_[1].at;
        std::vector<Option> settings;
        bool well_formed = true;
        if (phrase && tokens_.size() == 3 && word_at(2) && parse_integer(tokens_[2].text)) {
            fail(tokens_[2].at, "write the phrase's length as length=" + tokens_[2].text);
            well_formed = false;
        } else if (!options(2, settings)) {
            well_formed = false;
        }
        if (!well_formed) {
            // Open the block all the same, so that its rows and 'end' read
            // as they were meant.
            block.length = MAX_ROWS;
            auto& blocks = phrase ? song_.phrases : song_.tracks;
            blocks.push_back(std::move(block));
            block_ = &blocks.back();
            return;
        }
        if (phrase) {
            bool has_length = false;
            for (const Option& option : settings) {
                if (option.key != "length") {
                    fail(option.key_at, "a phrase takes only length=ROWS, not '" + option.key + "'");
                    return;
                }
                const std::optional<int64_t> length = number(option.value_index, "length", 1, MAX_ROWS);
                if (!length) return;
                block.length = *length;
                has_length = true;
            }
            if (!has_length) {
                fail(end_of_line(), "phrase '" + block.name + "' needs its length in rows, as in length=16");
                return;
            }
            for (const Block& other : song_.phrases) {
                if (other.name == block.name) {
                    fail(block.at, "phrase '" + block.name + "' is defined twice (first at line " +
                                       std::to_string(other.at.line) + ")");
                    return;
                }
            }
            song_.phrases.push_back(std::move(block));
            block_ = &song_.phrases.back();
        } else {
            if (!settings.empty()) {
                fail(settings[0].key_at, "a track takes no settings; they belong on the channel line");
                return;
            }
            song_.tracks.push_back(std::move(block));
            block_ = &song_.tracks.back();
        }
    }

    void row() {
        RowItem item;
        item.at = tokens_[0].at;
        const std::optional<int64_t> row = parse_integer(tokens_[0].text);
        if (!row || *row < 0) {
            fail(tokens_[0].at, "a row number is a whole number from 0, not '" + tokens_[0].text + "'");
            return;
        }
        if (*row >= MAX_ROWS) {
            fail(tokens_[0].at, "row " + tokens_[0].text + " is past the last row a channel can have (" +
                                    std::to_string(MAX_ROWS - 1) + ")");
            return;
        }
        item.row = *row;
        if (tokens_.size() < 2 || tokens_[1].kind != TokenKind::COLON) {
            fail(tokens_.size() < 2 ? end_of_line() : tokens_[1].at, "expected ':' after the row number");
            return;
        }
        size_t i = 2;
        while (i < tokens_.size()) {
            const Token& token = tokens_[i];
            if (token.kind != TokenKind::WORD) {
                fail(token.at, "expected name=value or a note, not '" + token.text + "'");
                return;
            }
            Cell cell;
            if (i + 1 < tokens_.size() && tokens_[i + 1].kind == TokenKind::EQUALS) {
                if (!word_at(i + 2)) {
                    fail(i + 2 < tokens_.size() ? tokens_[i + 2].at : end_of_line(),
                         "expected a value after '" + token.text + "='");
                    return;
                }
                cell.named = true;
                cell.name = token.text;
                cell.name_at = token.at;
                cell.value = tokens_[i + 2].text;
                cell.value_at = tokens_[i + 2].at;
                i += 3;
            } else {
                cell.value = token.text;
                cell.value_at = token.at;
                cell.name_at = token.at;
                i += 1;
            }
            item.cells.push_back(std::move(cell));
        }
        block_->items.push_back(std::move(item));
    }

    void play() {
        PlayItem item;
        if (!word_at(1)) {
            fail(tokens_.size() > 1 ? tokens_[1].at : end_of_line(), "expected the name of a phrase after 'play'");
            return;
        }
        item.phrase = tokens_[1].text;
        item.at = tokens_[1].at;
        size_t i = 2;
        std::vector<Option> settings;
        // "x4" is short for times=4.
        while (i < tokens_.size()) {
            if (word_at(i) && tokens_[i].text.size() > 1 && tokens_[i].text[0] == 'x' &&
                (i + 1 >= tokens_.size() || tokens_[i + 1].kind != TokenKind::EQUALS)) {
                const std::optional<int64_t> times = parse_integer(std::string_view(tokens_[i].text).substr(1));
                if (!times || *times < 1 || *times > MAX_ROWS) {
                    fail(tokens_[i].at, "a repeat count is written x1 to x65535, not '" + tokens_[i].text + "'");
                    return;
                }
                item.times = *times;
                ++i;
                continue;
            }
            if (word_at(i) && word_at(i + 1) &&
                (tokens_[i].text == "at" || tokens_[i].text == "times" || tokens_[i].text == "every" ||
                 tokens_[i].text == "transpose" || tokens_[i].text == "column")) {
                fail(tokens_[i].at, "write " + tokens_[i].text + "=" + tokens_[i + 1].text);
                return;
            }
            if (!key_value_at(i)) {
                fail(tokens_[i].at, "expected at=ROW, xN, times=N, every=ROWS, transpose=SEMITONES or column=N, not '" +
                                        tokens_[i].text + "'");
                return;
            }
            const std::string& key = tokens_[i].text;
            const size_t v = i + 2;
            if (key == "at") {
                const std::optional<int64_t> value = number(v, "at", 0, MAX_ROWS - 1);
                if (!value) return;
                item.start = *value;
            } else if (key == "times") {
                const std::optional<int64_t> value = number(v, "times", 1, MAX_ROWS);
                if (!value) return;
                item.times = *value;
            } else if (key == "every") {
                const std::optional<int64_t> value = number(v, "every", 1, MAX_ROWS);
                if (!value) return;
                item.every = *value;
            } else if (key == "transpose") {
                const std::optional<int64_t> value = number(v, "transpose", -MAX_TRANSPOSE, MAX_TRANSPOSE);
                if (!value) return;
                item.transpose = *value;
            } else if (key == "column") {
                const std::optional<int64_t> value = number(v, "column", 1, MAX_VOICES);
                if (!value) return;
                item.column = *value;
            } else {
                fail(tokens_[i].at, "unknown play setting '" + key + "'" +
                                        suggestion(key, {"at", "times", "every", "transpose", "column"}) +
                                        "; the settings are at, times (or xN), every, transpose and column");
                return;
            }
            i += 3;
        }
        block_->items.push_back(std::move(item));
    }

    // FROM..TO in token i, each end within [low, high]; nothing after
    // reporting (at the end concerned) what it should be.
    std::optional<std::pair<int64_t, int64_t>> range(size_t i, const std::string& what, const std::string& example,
                                                     int64_t low, int64_t high, const std::string& range_note = "") {
        const Token& token = tokens_[i];
        const size_t dots = token.text.find("..");
        const std::string_view text = token.text;
        const std::optional<int64_t> from =
            dots == std::string::npos ? std::nullopt : parse_integer(text.substr(0, dots));
        const std::optional<int64_t> to =
            dots == std::string::npos ? std::nullopt : parse_integer(text.substr(dots + 2));
        if (!from || !to) {
            fail(token.at, what + " are written FROM..TO, as in " + example + ", not '" + token.text + "'");
            return std::nullopt;
        }
        for (const auto& [value, offset] : {std::pair{*from, size_t{0}}, std::pair{*to, dots + 2}}) {
            if (value < low || value > high) {
                fail({token.at.line, token.at.column + static_cast<int>(offset)},
                     what + " must be " + std::to_string(low) + " to " + std::to_string(high) + range_note + ", not " +
                         std::to_string(value));
                return std::nullopt;
            }
        }
        return std::pair{*from, *to};
    }

    void ramp() {
        RampItem item;
        bool has_cell = false, has_rows = false, has_every = false;
        for (size_t i = 1; i < tokens_.size(); i += 3) {
            if (word_at(i) && word_at(i + 1)) {
                fail(tokens_[i].at, "write " + tokens_[i].text + "=" + tokens_[i + 1].text);
                return;
            }
            if (!key_value_at(i)) {
                fail(tokens_[i].at, "expected NAME=FROM..TO, rows=FIRST..LAST or every=ROWS, not '" +
                                        tokens_[i].text + "'");
                return;
            }
            const std::string& key = tokens_[i].text;
            const size_t v = i + 2;
            if ((key == "rows" && has_rows) || (key == "every" && has_every)) {
                fail(tokens_[i].at, "'" + key + "' is given twice");
                return;
            }
            if (key == "rows") {
                const auto rows = range(v, "a ramp's rows", "rows=128..255", 0, MAX_ROWS - 1);
                if (!rows) return;
                if (rows->second <= rows->first) {
                    fail(tokens_[v].at, "a ramp runs from its first row to a later last row, not " + tokens_[v].text +
                                            (rows->second == rows->first ? " (one row is a row line)" : ""));
                    return;
                }
                std::tie(item.first, item.last) = *rows;
                item.at = tokens_[v].at;
                has_rows = true;
            } else if (key == "every") {
                const std::optional<int64_t> every = number(v, "every", 1, MAX_ROWS);
                if (!every) return;
                item.every = *every;
                has_every = true;
            } else if (has_cell) {
                const std::string close = suggestion(key, {"rows", "every"});
                fail(tokens_[i].at, close.empty() ? "a ramp sets one parameter: write another ramp line for '" + key +
                                                        "'"
                                                  : "unknown ramp setting '" + key + "'" + close);
                return;
            } else {
                const auto values = range(v, "a ramp's values", "cutoff=14..130", 0, 254, " (255 is 'no change')");
                if (!values) return;
                std::tie(item.from, item.to) = *values;
                item.cell = {true, key, tokens_[i].at, tokens_[v].text, tokens_[v].at};
                has_cell = true;
            }
        }
        if (!has_cell) {
            fail(end_of_line(), "a ramp needs a parameter and its values, as in cutoff=14..130");
        } else if (!has_rows) {
            fail(end_of_line(), "a ramp needs its rows, as in rows=128..255");
        } else {
            block_->items.push_back(std::move(item));
        }
    }

    void rest() {
        const std::optional<int64_t> rows = number(1, "the rows of a rest", 0, MAX_ROWS);
        if (!rows || !no_more(2)) return;
        block_->items.push_back(RestItem{*rows});
    }

    SongSource& song_;
    Diagnostics& diagnostics_;
    std::vector<Token> tokens_;
    int line_ = 0;
    Block* block_ = nullptr;  // the open phrase or track
    bool stray_end_expected_ = false;
};

// ---------------------------------------------------------------------------
// Laying tracks and phrases onto channels

struct ChannelGrid {
    const ChannelDecl* decl = nullptr;
    int index = 0;
    std::vector<ColumnInfo> columns;
    std::vector<uint8_t> empty_row;
    std::vector<uint8_t> cells;  // row-major
    int64_t extent = 0;          // rows written or covered by placements
    int64_t limit = MAX_ROWS;    // rows= when given
    // Master tracks: where the rows_per_beat and bpm of a row were last set.
    std::map<int64_t, std::array<Location, 2>> tempo_cells;

    size_t width() const { return columns.size(); }
    int64_t rows() const { return static_cast<int64_t>(cells.size() / std::max<size_t>(1, width())); }

    void ensure_row(int64_t row) {
        while (rows() <= row) cells.insert(cells.end(), empty_row.begin(), empty_row.end());
    }
};

class Compiler {
public:
    Compiler(const SongSource& song, Diagnostics& diagnostics) : song_(song), diagnostics_(diagnostics) {}

    std::optional<ModuleDescription> compile() {
        for (const Block& phrase : song_.phrases) phrases_.emplace(phrase.name, &phrase);
        header();
        channels();
        routes();
        if (diagnostics_.any()) return std::nullopt;
        for (const Block& track : song_.tracks) {
            const auto found = channel_index_.find(track.name);
            if (found == channel_index_.end()) {
                diagnostics_.error(track.at, "no channel named '" + track.name + "'" + channel_suggestion(track.name));
                continue;
            }
            std::vector<const Block*> stack;
            lay(track, grids_[found->second], 0, 0, 0, stack);
        }
        finish_rows();
        const std::vector<uint8_t> order = processing_order();
        if (diagnostics_.any()) return std::nullopt;
        check_tempo();
        if (diagnostics_.any()) return std::nullopt;
        return describe(order);
    }

private:
    void error(Location at, std::string message) { diagnostics_.error(at, std::move(message)); }

    std::string channel_suggestion(const std::string& name) const {
        std::vector<std::string> names;
        for (const ChannelDecl& decl : song_.channels) names.push_back(decl.name);
        return suggestion(name, names);
    }

    // --- header, channels, routes

    void header() {
        if (!song_.bpm) error({1, 1}, "the song has no 'bpm' line");
        if (!song_.rows_per_beat) error({1, 1}, "the song has no 'rows_per_beat' line");
        if (song_.bpm && song_.rows_per_beat && song_.bpm->value * song_.rows_per_beat->value < MIN_ROWS_PER_MINUTE) {
            error(song_.bpm->at, "bpm " + std::to_string(song_.bpm->value) + " x rows_per_beat " +
                                     std::to_string(song_.rows_per_beat->value) + " is below " +
                                     std::to_string(MIN_ROWS_PER_MINUTE) +
                                     " rows a minute: a row would not fit the channel buffers");
        }
    }

    void channels() {
        if (song_.channels.empty()) {
            error({1, 1}, "the song declares no channel (channel 0, the master, comes first)");
            return;
        }
        for (const ChannelDecl& decl : song_.channels) {
            const int index = static_cast<int>(grids_.size());
            if (index == MAX_CHANNELS) {
                error(decl.at, "a song has at most " + std::to_string(MAX_CHANNELS) + " channels");
                return;
            }
            if (!channel_index_.emplace(decl.name, index).second) {
                error(decl.at, "channel '" + decl.name + "' is declared twice");
                continue;
            }
            ChannelGrid grid;
            grid.decl = &decl;
            grid.index = index;
            grid.columns = channel_columns(decl.type, voices(decl));
            for (const ColumnInfo& column : grid.columns) grid.empty_row.push_back(empty_cell(column.kind));
            if (decl.rows) grid.limit = decl.rows->value;
            grids_.push_back(std::move(grid));
        }
    }

    static int voices(const ChannelDecl& decl) {
        if (decl.voices) return static_cast<int>(decl.voices->value);
        return decl.type == CHANNEL_POLY_SYNTH ? 1 : 0;
    }

    std::optional<uint8_t> channel_named(const std::string& name, Location at) {
        const auto found = channel_index_.find(name);
        if (found != channel_index_.end()) return static_cast<uint8_t>(found->second);
        error(at, "no channel named '" + name + "'" + channel_suggestion(name));
        return std::nullopt;
    }

    void routes() {
        if (song_.routes.size() > MAX_ROUTES) {
            error(song_.routes[MAX_ROUTES].source_at, "a song has at most " + std::to_string(MAX_ROUTES) + " routes");
            return;
        }
        for (const RouteDecl& decl : song_.routes) {
            const std::optional<uint8_t> source = channel_named(decl.source, decl.source_at);
            const std::optional<uint8_t> destination = channel_named(decl.destination, decl.destination_at);
            if (source && destination) routes_.push_back({*source, *destination, decl.amount});
        }
    }

    // --- cells

    // The byte of one cell, with the transposition applied to notes.
    std::optional<uint8_t> cell_value(const ChannelGrid& grid, const ColumnInfo& column, const Cell& cell,
                                      int64_t transpose) {
        const std::string& text = cell.value;
        if (column.kind == ColumnKind::PARAMETER) {
            for (const ValueName& value_name : column.value_names) {
                if (text == value_name.name) return value_name.value;
            }
            const std::optional<int64_t> value = parse_integer(text);
            if (value && *value == NO_CHANGE) {
                error(cell.value_at, "255 is 'no change': leave " + column.name + " out of the row instead");
                return std::nullopt;
            }
            if (!value || *value < 0 || *value > 254) {
                std::string names;
                for (const ValueName& value_name : column.value_names) {
                    names += std::string(names.empty() ? " or one of " : ", ") + value_name.name;
                }
                error(cell.value_at, column.name + " takes 0 to 254" + names + ", not '" + text + "'");
                return std::nullopt;
            }
            return static_cast<uint8_t>(*value);
        }
        // A note column.
        uint8_t note = 0;
        if (text == "off") {
            return RELEASE_BYTE;
        } else if (const std::optional<uint8_t> named = parse_note_name(text)) {
            note = *named;
        } else if (const std::optional<int64_t> value = parse_integer(text); value && cell.named) {
            if (*value == NO_NOTE_BYTE) {
                error(cell.value_at, "0 is 'no note': leave " + column.name + " out of the row instead");
                return std::nullopt;
            }
            if (*value < 1 || *value > 255) {
                error(cell.value_at, column.name + " takes a note (C-4, F#3), 'off' or a byte 1 to 255, not '" +
                                         text + "'");
                return std::nullopt;
            }
            note = static_cast<uint8_t>(*value);
            if (note == RELEASE_BYTE) return note;
        } else if (!cell.named && parse_integer(text)) {
            error(cell.value_at, "a bare number in a row: write " + column.name + "=" + text + " for a note byte");
            return std::nullopt;
        } else {
            if (!cell.named) {
                for (const ColumnInfo& other : grid.columns) {
                    if (other.name == text) {
                        error(cell.value_at, "write " + text + "=VALUE to set " + text);
                        return std::nullopt;
                    }
                }
            }
            error(cell.value_at, "'" + text + "' is not a note: notes are written C-4, F#3 or Bb2 (octaves 0 to 15), "
                                              "'off' releases" +
                                     std::string(cell.named ? "" : " and '.' skips a note column"));
            return std::nullopt;
        }
        if (transpose == 0) return note;
        const std::optional<int> semitones = note_semitones(note);
        if (!semitones) {
            error(cell.value_at, "note byte " + text + " has no note name, so it cannot be transposed");
            return std::nullopt;
        }
        const int64_t target = *semitones + transpose;
        const std::optional<uint8_t> moved =
            std::abs(target) <= MAX_TRANSPOSE ? note_from_semitones(static_cast<int>(target)) : std::nullopt;
        if (!moved) {
            error(cell.value_at, "transposing " + note_name(note) + " by " + std::to_string(transpose) +
                                     " semitones leaves the notes C-0 to B-15");
            return std::nullopt;
        }
        return *moved;
    }

    std::string channel_label(const ChannelGrid& grid) const {
        return std::string(channel_type_name(grid.decl->type)) + " channel '" + grid.decl->name + "'";
    }

    // The column of a named cell, or nothing after reporting why not.
    std::optional<size_t> named_column(const ChannelGrid& grid, const Cell& cell) {
        for (size_t j = 0; j < grid.width(); ++j) {
            if (grid.columns[j].name == cell.name) return j;
        }
        if (grid.decl->type == CHANNEL_POLY_SYNTH && cell.name.size() > 4 && cell.name.compare(0, 4, "note") == 0 &&
            parse_integer(std::string_view(cell.name).substr(4))) {
            error(cell.name_at, channel_label(grid) + " has " + std::to_string(voices(*grid.decl)) +
                                    " note columns (note1 to note" + std::to_string(voices(*grid.decl)) +
                                    "); more need voices= on its channel line");
            return std::nullopt;
        }
        std::vector<std::string> names;
        for (const ColumnInfo& column : grid.columns) names.push_back(column.name);
        const bool tempo = cell.name == "bpm" || cell.name == "rows_per_beat" || cell.name == "volume";
        error(cell.name_at, channel_label(grid) + " has no parameter '" + cell.name + "'" +
                                (tempo && grid.decl->type != CHANNEL_MASTER_TRACK
                                     ? " (tempo and volume changes go in the track of the master-track channel)"
                                     : suggestion(cell.name, names)));
        return std::nullopt;
    }

    // A bare word in a row with no note column left for it.
    void bare_without_column(const ChannelGrid& grid, const Cell& cell) {
        const uint8_t type = grid.decl->type;
        if (parse_integer(cell.value)) {
            error(cell.value_at, "a bare number in a row: write name=" + cell.value);
        } else if (type == CHANNEL_POLY_SYNTH) {
            const int count = voices(*grid.decl);
            error(cell.value_at, channel_label(grid) + " has " + std::to_string(count) + " note column" +
                                     (count == 1 ? "" : "s") + "; more need voices= on its channel line");
        } else if (type == CHANNEL_MONO_SYNTH) {
            error(cell.value_at, channel_label(grid) + " has one note column; '" + cell.value + "' would be a second");
        } else {
            error(cell.value_at, channel_label(grid) + " has no note column: '" + cell.value +
                                     "' is none of its parameters written name=value");
        }
    }

    // The column that a note of `column` plays in after a phrase was moved
    // `shift` note columns on with play column=; parameters stay.
    std::optional<size_t> shifted(const ChannelGrid& grid, size_t column, int64_t shift, const Cell& cell) {
        if (shift == 0 || grid.columns[column].kind != ColumnKind::NOTE) return column;
        const size_t target = column + static_cast<size_t>(shift);
        if (target < grid.width() && grid.columns[target].kind == ColumnKind::NOTE) return target;
        const int64_t notes = std::count_if(grid.columns.begin(), grid.columns.end(),
                                            [](const ColumnInfo& info) { return info.kind == ColumnKind::NOTE; });
        const int64_t ordinal = notes - static_cast<int64_t>(grid.width() - column) + 1;
        error(cell.value_at, "play column= moves this note from note column " + std::to_string(ordinal) + " to " +
                                 std::to_string(ordinal + shift) + ", but " + channel_label(grid) + " has " +
                                 std::to_string(notes) + " note column" + (notes == 1 ? "" : "s"));
        return std::nullopt;
    }

    void set_cell(ChannelGrid& grid, int64_t row, size_t column, uint8_t value, Location at) {
        grid.ensure_row(row);
        grid.extent = std::max(grid.extent, row + 1);
        grid.cells[static_cast<size_t>(row) * grid.width() + column] = value;
        if (grid.decl->type == CHANNEL_MASTER_TRACK && column >= 1) grid.tempo_cells[row][column - 1] = at;
    }

    void lay_row(const RowItem& item, ChannelGrid& grid, int64_t row, int64_t transpose, int64_t shift) {
        grid.ensure_row(row);
        grid.extent = std::max(grid.extent, row + 1);
        size_t next_note = 0;  // bare notes fill the note columns from the first
        for (const Cell& cell : item.cells) {
            std::optional<size_t> column;
            if (cell.named) {
                column = named_column(grid, cell);
            } else {
                while (next_note < grid.width() && grid.columns[next_note].kind != ColumnKind::NOTE) ++next_note;
                if (next_note >= grid.width()) {
                    bare_without_column(grid, cell);
                    continue;
                }
                column = next_note++;
                if (cell.value == ".") continue;
            }
            if (column) column = shifted(grid, *column, shift, cell);
            if (!column) continue;
            const std::optional<uint8_t> value = cell_value(grid, grid.columns[*column], cell, transpose);
            if (!value) continue;
            set_cell(grid, row, *column, *value, cell.name_at);
        }
    }

    // One ramp: its first and last rows and every `every` rows between.
    void lay_ramp(const RampItem& ramp, ChannelGrid& grid, int64_t offset, const std::vector<const Block*>& stack) {
        const std::optional<size_t> column = named_column(grid, ramp.cell);
        if (!column) return;
        if (grid.columns[*column].kind == ColumnKind::NOTE) {
            error(ramp.cell.name_at, ramp.cell.name + " is a note column; a ramp sets a parameter");
            return;
        }
        for (int64_t row = ramp.first;; row = std::min(row + ramp.every, ramp.last)) {
            if (!stack.empty() && !count_work(stack)) return;
            const int64_t value = ramp_value(ramp.from, ramp.to, ramp.first, ramp.last, row);
            set_cell(grid, offset + row, *column, static_cast<uint8_t>(value), ramp.cell.name_at);
            if (row == ramp.last) break;
        }
    }

    // Counts one row or placement laid through a phrase; false (reported
    // once) past the limit that stops runaway nested repeats.
    bool count_work(const std::vector<const Block*>& stack) {
        if (++phrase_work_ <= PHRASE_WORK_LIMIT) return true;
        if (phrase_work_ == PHRASE_WORK_LIMIT + 1) {
            error(stack.front()->at, "the phrases played here expand to more than " +
                                         std::to_string(PHRASE_WORK_LIMIT) + " rows and placements: check nested repeats");
        }
        return false;
    }

    void lay(const Block& block, ChannelGrid& grid, int64_t offset, int64_t transpose, int64_t shift,
             std::vector<const Block*>& stack) {
        if (diagnostics_.full() || (!stack.empty() && !count_work(stack))) return;
        int64_t cursor = 0;
        for (const BlockItem& item : block.items) {
            if (const RowItem* row = std::get_if<RowItem>(&item)) {
                if (block.phrase && row->row >= block.length) {
                    error(row->at, "row " + std::to_string(row->row) + " is past the end of phrase '" + block.name +
                                       "' (length " + std::to_string(block.length) + ": rows 0 to " +
                                       std::to_string(block.length - 1) + ")");
                    continue;
                }
                if (!block.phrase && row->row >= grid.limit) {
                    error(row->at, "row " + std::to_string(row->row) + " is past the " +
                                       std::to_string(grid.limit) + " rows of channel '" + grid.decl->name +
                                       "' (rows=" + std::to_string(grid.limit) + ")");
                    continue;
                }
                if (!stack.empty() && !count_work(stack)) return;
                lay_row(*row, grid, offset + row->row, transpose, shift);
            } else if (const PlayItem* play = std::get_if<PlayItem>(&item)) {
                cursor = lay_play(*play, block, grid, offset, transpose, shift, cursor, stack);
            } else if (const RampItem* ramp = std::get_if<RampItem>(&item)) {
                if (block.phrase && ramp->last >= block.length) {
                    error(ramp->at, "the ramp's last row " + std::to_string(ramp->last) +
                                        " is past the end of phrase '" + block.name + "' (length " +
                                        std::to_string(block.length) + ": rows 0 to " +
                                        std::to_string(block.length - 1) + ")");
                    continue;
                }
                if (!block.phrase && ramp->last >= grid.limit) {
                    error(ramp->at, "the ramp's last row " + std::to_string(ramp->last) + " is past the " +
                                        std::to_string(grid.limit) + " rows of channel '" + grid.decl->name +
                                        "' (rows=" + std::to_string(grid.limit) + ")");
                    continue;
                }
                lay_ramp(*ramp, grid, offset, stack);
            } else {
                cursor += std::get<RestItem>(item).rows;
            }
            if (diagnostics_.full()) return;
        }
    }

    // Places one 'play' line; returns the row after its last repeat.
    int64_t lay_play(const PlayItem& play, const Block& block, ChannelGrid& grid, int64_t offset, int64_t transpose,
                     int64_t shift, int64_t cursor, std::vector<const Block*>& stack) {
        const Block* phrase = find_phrase(play.phrase);
        if (phrase == nullptr) {
            std::vector<std::string> names;
            for (const Block& other : song_.phrases) names.push_back(other.name);
            error(play.at, "no phrase named '" + play.phrase + "'" + suggestion(play.phrase, names));
            return cursor;
        }
        if (phrase == &block || std::find(stack.begin(), stack.end(), phrase) != stack.end()) {
            error(play.at, "phrase '" + phrase->name + "' plays itself");
            return cursor;
        }
        if (stack.size() >= MAX_NESTING) {
            error(play.at, "phrases nest more than " + std::to_string(MAX_NESTING) + " deep here");
            return cursor;
        }
        const int64_t start = play.start.value_or(cursor);
        const int64_t every = play.every.value_or(phrase->length);
        const int64_t end = start + (play.times - 1) * every + phrase->length;
        const std::string placed = "phrase '" + phrase->name + "' placed at row " + std::to_string(start) +
                                   (play.times > 1 ? " x" + std::to_string(play.times) : "") + " runs to row " +
                                   std::to_string(end - 1);
        if (block.phrase) {
            if (end > block.length) {
                error(play.at, placed + ", past the end of phrase '" + block.name + "' (length " +
                                   std::to_string(block.length) + ")");
                return end;
            }
        } else {
            if (song_.song_rows && end > song_.song_rows->value) {
                error(play.at, placed + ", past the end of the song (song_rows " +
                                   std::to_string(song_.song_rows->value) + ")");
                return end;
            }
            if (end > grid.limit) {
                error(play.at, placed + ", past the " + std::to_string(grid.limit) + " rows of channel '" +
                                   grid.decl->name + "'" + (grid.decl->rows ? " (rows=)" : ""));
                return end;
            }
        }
        grid.extent = std::max(grid.extent, offset + end);
        stack.push_back(phrase);
        for (int64_t i = 0; i < play.times && !diagnostics_.full(); ++i) {
            lay(*phrase, grid, offset + start + i * every, transpose + play.transpose, shift + play.column - 1, stack);
        }
        stack.pop_back();
        return end;
    }

    const Block* find_phrase(const std::string& name) const {
        const auto found = phrases_.find(name);
        return found == phrases_.end() ? nullptr : found->second;
    }

    // --- song length, order, tempo

    void finish_rows() {
        int64_t longest = 0;
        for (ChannelGrid& grid : grids_) {
            const int64_t rows = grid.decl->rows ? grid.decl->rows->value : grid.extent;
            grid.ensure_row(rows - 1);
            grid.cells.resize(static_cast<size_t>(rows) * grid.width());
            grid.extent = rows;
            longest = std::max(longest, rows);
        }
        song_rows_ = song_.song_rows ? song_.song_rows->value : longest;
    }

    std::vector<uint8_t> processing_order() {
        const size_t n = grids_.size();
        std::vector<uint8_t> order;
        if (song_.order) {
            const OrderDecl& decl = *song_.order;
            std::vector<bool> named(n, false);
            for (const auto& [name, at] : decl.names) {
                const std::optional<uint8_t> index = channel_named(name, at);
                if (!index) continue;
                if (named[*index] && !decl.unchecked) {
                    error(at, "channel '" + name + "' is named twice in the order (order! allows that)");
                }
                named[*index] = true;
                order.push_back(*index);
            }
            if (diagnostics_.any()) return {};
            if (decl.names.size() != n) {
                std::vector<std::string> missing;
                for (size_t i = 0; i < n; ++i) {
                    if (!named[i]) missing.push_back(grids_[i].decl->name);
                }
                error(decl.at, "the order names " + std::to_string(decl.names.size()) + " channels, but the song has " +
                                   std::to_string(n) + (missing.empty() || decl.unchecked
                                                            ? std::string()
                                                            : " (missing: " + join(missing) + ")"));
                return {};
            }
            if (!decl.unchecked && order.back() != 0) {
                error(decl.names.back().second,
                      "the order must end with channel 0, '" + grids_[0].decl->name +
                          "': the last channel in the order is never rendered (order! allows it)");
            }
            return order;
        }
        // Derived: sources before destinations, the lowest channel first among
        // those that are free, and channel 0 last.
        std::vector<int> incoming(n, 0);
        for (size_t r = 0; r < routes_.size(); ++r) {
            const Route& route = routes_[r];
            if (route.source == route.destination) continue;
            if (route.source == 0) {
                error(song_.routes[r].source_at,
                      "channel 0, '" + grids_[0].decl->name +
                          "', comes last in the processing order, so this route would never be heard; "
                          "give the order with an 'order' line");
                return {};
            }
            ++incoming[route.destination];
        }
        std::vector<bool> placed(n, false);
        while (order.size() + 1 < n) {
            size_t next = n;
            for (size_t i = 1; i < n; ++i) {
                if (!placed[i] && incoming[i] == 0) {
                    next = i;
                    break;
                }
            }
            if (next == n) {
                report_loop(placed);
                return {};
            }
            placed[next] = true;
            order.push_back(static_cast<uint8_t>(next));
            for (const Route& route : routes_) {
                if (route.source == next && route.destination != next) --incoming[route.destination];
            }
        }
        order.push_back(0);
        return order;
    }

    // Every channel not yet placed has a route from another unplaced one, so
    // walking those routes backwards ends on a loop: name it.
    void report_loop(const std::vector<bool>& placed) {
        const size_t n = grids_.size();
        const auto route_into = [&](size_t destination) -> size_t {
            for (size_t r = 0; r < routes_.size(); ++r) {
                const Route& route = routes_[r];
                if (route.destination == destination && route.source != destination && !placed[route.source]) return r;
            }
            return routes_.size();
        };
        size_t channel = 1;
        while (placed[channel]) ++channel;
        for (size_t step = 0; step < n; ++step) channel = routes_[route_into(channel)].source;
        // `channel` lies on the loop now; walk it once more to name it.
        std::vector<std::string> names = {grids_[channel].decl->name};
        size_t first_route = route_into(channel);
        for (size_t at = routes_[first_route].source; at != channel; at = routes_[route_into(at)].source) {
            names.push_back(grids_[at].decl->name);
        }
        names.push_back(grids_[channel].decl->name);
        std::reverse(names.begin(), names.end());
        std::string loop;
        for (const std::string& name : names) loop += (loop.empty() ? "" : " -> ") + name;
        error(song_.routes[first_route].source_at,
              "the routes " + loop + " form a loop, so no processing order puts every source before its "
              "destinations; give the order with an 'order' line");
    }

    // The master track (the last type-0 channel, as the loader uses it) must
    // keep every tempo that the song applies above the minimum, and the whole
    // song must fit a WAV file.
    void check_tempo() {
        const ChannelGrid* master = nullptr;
        for (const ChannelGrid& grid : grids_) {
            if (grid.decl->type == CHANNEL_MASTER_TRACK) master = &grid;
        }
        int64_t bpm = song_.bpm->value;
        int64_t rows_per_beat = song_.rows_per_beat->value;
        const int64_t song_rows = std::max<int64_t>(song_rows_, 0);
        const int64_t master_rows = master == nullptr ? 0 : std::min(master->extent, song_rows);
        uint64_t frames = 0;
        for (int64_t r = 0; r < master_rows; ++r) {
            const uint8_t* row = master->cells.data() + static_cast<size_t>(r) * 3;
            if (row[1] != NO_CHANGE) rows_per_beat = row[1];
            if (row[2] != NO_CHANGE) bpm = row[2];
            if (bpm * rows_per_beat < MIN_ROWS_PER_MINUTE) {
                const std::array<Location, 2>& at = master->tempo_cells.at(r);
                error(row[2] != NO_CHANGE ? at[1] : at[0],
                      "row " + std::to_string(r) + " sets bpm " + std::to_string(bpm) + " x rows_per_beat " +
                          std::to_string(rows_per_beat) + ", below " + std::to_string(MIN_ROWS_PER_MINUTE) +
                          " rows a minute: a row would not fit the channel buffers");
                return;
            }
            frames += static_cast<uint64_t>(FRAMES_PER_MINUTE / (bpm * rows_per_beat));
        }
        frames += static_cast<uint64_t>(song_rows - master_rows) *
                  static_cast<uint64_t>(FRAMES_PER_MINUTE / (bpm * rows_per_beat));
        if (4 * frames > WAV_DATA_LIMIT) {
            error(song_.song_rows ? song_.song_rows->at : song_.bpm->at,
                  "the song's " + std::to_string(song_rows) + " rows make " + std::to_string(frames) +
                      " frames, more than a WAV file can hold (" + std::to_string(WAV_DATA_LIMIT / 4) + ")");
        }
    }

    ModuleDescription describe(const std::vector<uint8_t>& order) const {
        ModuleDescription module;
        module.bpm = static_cast<uint8_t>(song_.bpm->value);
        module.rows_per_beat = static_cast<uint8_t>(song_.rows_per_beat->value);
        module.song_rows = static_cast<int32_t>(song_rows_);
        module.order = order;
        module.routes = routes_;
        for (const ChannelGrid& grid : grids_) {
            const ChannelDecl& decl = *grid.decl;
            ModuleChannel channel;
            channel.type = decl.type;
            if (decl.type == CHANNEL_MASTER_TRACK) {
                for (int64_t r = 0; r < grid.extent; ++r) {
                    channel.master_volume.push_back(grid.cells[static_cast<size_t>(r) * 3]);
                    channel.master_rows_per_beat.push_back(grid.cells[static_cast<size_t>(r) * 3 + 1]);
                    channel.master_bpm.push_back(grid.cells[static_cast<size_t>(r) * 3 + 2]);
                }
            } else {
                channel.first_row = static_cast<uint16_t>(decl.first_row ? decl.first_row->value : 0);
                channel.last_row = static_cast<uint16_t>(decl.last_row ? decl.last_row->value : MAX_ROWS);
                channel.row_count = static_cast<uint16_t>(grid.extent);
                channel.voices = static_cast<uint8_t>(voices(decl));
                channel.rows = grid.cells;
            }
            module.channels.push_back(std::move(channel));
        }
        return module;
    }

    const SongSource& song_;
    Diagnostics& diagnostics_;
    std::map<std::string, int> channel_index_;
    std::map<std::string, const Block*> phrases_;
    std::vector<ChannelGrid> grids_;
    std::vector<Route> routes_;
    int64_t song_rows_ = 0;
    int64_t phrase_work_ = 0;
};

}  // namespace

CompiledSong compile_song(std::string_view source) {
    CompiledSong result;
    Diagnostics diagnostics;
    SongSource song;
    Parser(song, diagnostics).parse(source);
    if (!diagnostics.any()) {
        std::optional<ModuleDescription> module = Compiler(song, diagnostics).compile();
        if (module) {
            std::vector<uint8_t> image = write_module(*module);
            ModuleLayout layout;
            LoadError load_error;
            if (parse_module(image, layout, load_error)) {
                result.module = std::move(*module);
                result.image = std::move(image);
                result.song_name = song.name;
                for (const ChannelDecl& channel : song.channels) result.channel_names.push_back(channel.name);
            } else {
                // The checks above should have caught whatever the loader refuses.
                diagnostics.error({1, 1}, "the compiled module does not load: " + zef::describe(load_error));
            }
        }
    }
    result.errors = diagnostics.take();
    return result;
}

std::string format_source_error(std::string_view file, const SourceError& error) {
    return std::string(file) + ":" + std::to_string(error.line) + ":" + std::to_string(error.column) +
           ": error: " + error.message;
}

}  // namespace zef
