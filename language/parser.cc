// Parsing song source, a line of tokens at a time.
#include "language/parser.h"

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
#include "language/lexer.h"
#include "language/song_columns.h"

namespace zef::source {

namespace {

// A statement other than a row has no use for more tokens than this (an
// order! of 255 channels, a channel line with its settings).
constexpr size_t MAX_STATEMENT_TOKENS = 1024;

// Turns song source into a SongSource, a line at a time. parse() lexes a line into tokens_,
// statement() chooses a method by the first word, and that method checks the tokens and fills the
// song. Rows, plays, ramps and rests go to the block that block_ points to, so a phrase or track
// line has to come before them and 'end' closes it. An error is reported to the diagnostics and
// reading goes on with the next line. Names used by routes, orders, plays and ramps are stored
// without being looked up.
class Parser {
public:
    Parser(SongSource& song, Diagnostics& diagnostics) : song_(song), diagnostics_(diagnostics) {}

    void parse(std::string_view source) {
        song_.text = source;
        int line_number = 0;
        size_t start = 0;
        // With <= an empty source, or one that ends in a newline, gets a last empty line, which
        // has no tokens and does nothing. When no newline is left, start becomes source.size() + 1
        // and the loop ends. A full error list also stops the reading.
        while (start <= source.size() && !diagnostics_.full()) {
            size_t end = source.find('\n', start);
            if (end == std::string_view::npos) end = source.size();
            ++line_number;
            line_ = line_number;
            line_start_ = start;
            // The last argument makes token offsets count from the start of the source, not of the
            // line. row(), play() and ramp() depend on that when they refer back to song_.text.
            lexer_ = LineLexer(source.substr(start, end - start), line_number, start);
            // The first tokens of the line; a row line reads the rest as it
            // goes, so that a long one needs no list of all its tokens.
            tokens_.clear();
            while (tokens_.size() < MAX_STATEMENT_TOKENS && lexer_.next(token_, diagnostics_)) tokens_.push_back(token_);
            // A lexer that failed has reported the line already, and the tokens before the failure
            // are not a whole statement.
            if (!lexer_.failed() && !tokens_.empty()) statement();
            start = end + 1;
        }
        // block_ is null again after an 'end', or after a top-level statement that closed the
        // block by force; otherwise the last block is still open here, and the error points at its
        // name.
        if (block_ != nullptr) {
            diagnostics_.error(block_->at, std::string(block_->phrase ? "phrase '" : "track '") + block_->name +
                                               "' has no 'end'");
        }
    }

private:
    // --- token helpers

    Location end_of_line() const {
        // The place just after the last token, used when something is missing: for a lone 'bpm' in
        // column 1 it is column 4. A string's text lacks its two quotes, so they are added back.
        if (tokens_.empty()) return {line_, 1};
        const Token& last = tokens_.back();
        return {line_, last.at.column + static_cast<int>(last.text.size()) + (last.kind == TokenKind::STRING ? 2 : 0)};
    }

    void fail(Location at, std::string message) { diagnostics_.error(at, std::move(message)); }

    // Checks the bounds too, so callers may ask about a token past the end of the line. Many of
    // them index tokens_ right after it without another test.
    bool word_at(size_t i) const { return i < tokens_.size() && tokens_[i].kind == TokenKind::WORD; }

    // Tokens i, i + 1 and i + 2 are WORD = WORD.
    bool key_value_at(size_t i) const {
        // word_at(i + 2) also proves that the value exists, so after a true result i + 2 can be
        // used as an index.
        return word_at(i) && i + 1 < tokens_.size() && tokens_[i + 1].kind == TokenKind::EQUALS && word_at(i + 2);
    }

    // A number within [low, high] from token i, reporting what it should be.
    std::optional<int64_t> number(size_t i, const std::string& what, int64_t low, int64_t high) {
        // `what` starts each of the three messages, so it has to read as the subject of a
        // sentence. A missing number is reported after the last token, since there is no token to
        // point at.
        if (i >= tokens_.size()) {
            fail(end_of_line(), what + " is missing");
            return std::nullopt;
        }
        const Token& token = tokens_[i];
        // A quoted number is refused: bpm "120" has a STRING token, which never reaches
        // parse_integer().
        const std::optional<int64_t> value =
            token.kind == TokenKind::WORD ? parse_integer(token.text) : std::nullopt;
        if (!value) {
            fail(token.at, what + " must be a number, not '" + token.text + "'");
            return std::nullopt;
        }
        // Both ends are allowed. Callers narrow the result to smaller types straight away, so the
        // bounds they pass must fit the field they fill.
        if (*value < low || *value > high) {
            fail(token.at, what + " must be " + std::to_string(low) + " to " + std::to_string(high) + ", not " +
                               token.text);
            return std::nullopt;
        }
        return value;
    }

    // Reports just the first extra token. Some callers ignore the result because they have already
    // stored their value; route() and rest() use it to drop the item.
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
        // An index into tokens_ and not a copy, so that number() can report the value's own place.
        // It holds only while tokens_ is left unchanged, which is so for the callers of options().
        size_t value_index = 0;
    };

    // key=value pairs from token i on; false after reporting a malformed one.
    bool options(size_t i, std::vector<Option>& out) {
        while (i < tokens_.size()) {
            if (!key_value_at(i)) {
                fail(tokens_[i].at, "expected an option written key=value, not '" + tokens_[i].text + "'");
                return false;
            }
            // Duplicates are refused here, so callers can assign each setting without asking
            // whether it was set before.
            for (const Option& seen : out) {
                if (seen.key == tokens_[i].text) {
                    fail(tokens_[i].at, "'" + seen.key + "' is given twice");
                    return false;
                }
            }
            // A pair is three tokens, key, '=' and value: the value is at i + 2 and the next pair
            // at i + 3.
            out.push_back({tokens_[i].text, tokens_[i].at, i + 2});
            i += 3;
        }
        return true;
    }

    // --- statements

    // True, after reporting it, when the line has more tokens than a
    // statement other than a row can use.
    bool too_many_tokens() {
        // Exactly MAX_STATEMENT_TOKENS tokens are still accepted. parse() stops at that number, so
        // one more is read from the lexer to learn whether the line goes on; token_ then holds the
        // surplus token and its place.
        if (tokens_.size() < MAX_STATEMENT_TOKENS || !lexer_.next(token_, diagnostics_)) return false;
        fail(token_.at, "a line that is not a row has at most " + std::to_string(MAX_STATEMENT_TOKENS) + " words");
        return true;
    }

    void statement() {
        const Token& first = tokens_[0];
        // Decided before the length check because a row may be of any length. A first word that is
        // no number but has a ':' after it, such as '4a:', also counts as a row, so that row() can
        // give the message about row numbers. The four keywords are left out, so a colon after
        // them does not make them rows.
        const bool row_line = block_ != nullptr && first.kind == TokenKind::WORD &&
                              (parse_integer(first.text) || (tokens_.size() > 1 && tokens_[1].kind == TokenKind::COLON)) &&
                              first.text != "end" && first.text != "play" && first.text != "ramp" && first.text != "rest";
        if (!row_line && too_many_tokens()) return;
        if (first.kind != TokenKind::WORD) {
            fail(first.at, "a line starts with a statement or a row number, not '" + first.text + "'");
            return;
        }
        const std::string& keyword = first.text;
        if (block_ != nullptr) {
            if (keyword == "end") {
                // The block is closed even when this reports extra words; otherwise one slip would
                // make the following statements look as if they stood inside it.
                no_more(1);
                block_ = nullptr;
                return;
            }
            if (keyword == "play") return play();
            if (keyword == "ramp") return ramp();
            if (keyword == "rest") return rest();
            if (parse_integer(keyword) || (tokens_.size() > 1 && tokens_[1].kind == TokenKind::COLON)) return row();
            // A top-level word in an open block suggests a forgotten 'end'. After the error the
            // block is closed and control falls through to the tests below, so the statement still
            // takes effect: 'bpm 120' inside a phrase is reported and also sets bpm.
            if (is_top_level(keyword)) {
                fail(first.at, "'" + keyword + "' cannot stand inside " + block_description() +
                                   " (opened at line " + std::to_string(block_->at.line) + "): is an 'end' missing?");
                block_ = nullptr;
                // Read on as if the block had been closed, and take its
                // 'end' when it comes without a second complaint.
                stray_end_expected_ = true;
            } else {
                // The block stays open, so the lines after an unknown word are still read as part
                // of it.
                fail(first.at, "unknown statement '" + keyword + "' in " + block_description() +
                                   " (rows are written 'ROW: name=value ...'; also 'play', 'ramp', 'rest', 'end')");
                return;
            }
        }
        // From here on block_ is null: each path through the branch above has returned or cleared
        // it. open_block() depends on this.
        if (keyword == "song") return song_name();
        if (keyword == "bpm") return header_value(song_.bpm, "bpm", 1, 255);
        if (keyword == "rows_per_beat") return header_value(song_.rows_per_beat, "rows_per_beat", 1, 255);
        // The bounds are those of a 32-bit integer, so zero and negative numbers pass this parser.
        if (keyword == "song_rows") return header_value(song_.song_rows, "song_rows", INT32_MIN, INT32_MAX);
        if (keyword == "channel") return channel();
        if (keyword == "route") return route();
        if (keyword == "order" || keyword == "order!") return order(keyword == "order!");
        if (keyword == "phrase" || keyword == "track") {
            // The new block has an 'end' of its own. Were the flag left set, a second, surplus
            // 'end' after the block would go unreported.
            stray_end_expected_ = false;
            return open_block(keyword == "phrase");
        }
        if (keyword == "end") {
            // One 'end' is forgiven after a block closed by force; the flag is then cleared, so
            // the next surplus one is an error.
            if (!stray_end_expected_) fail(first.at, "'end' without a phrase or track to close");
            stray_end_expected_ = false;
            return;
        }
        // These words are known but misplaced, so they get this message and not a spelling
        // suggestion.
        if (keyword == "play" || keyword == "ramp" || keyword == "rest" || parse_integer(keyword)) {
            fail(first.at, "'" + keyword + "' belongs inside a phrase or a track");
            return;
        }
        static const std::vector<std::string> STATEMENTS = {"song",  "bpm",   "rows_per_beat", "song_rows", "channel",
                                                            "route", "order", "phrase",        "track"};
        fail(first.at, "unknown statement '" + keyword + "'" + suggestion(keyword, STATEMENTS));
    }

    // Must name the same words as the top-level tests in statement(): a word missing here would be
    // called unknown inside a block instead of pointing to a forgotten 'end'.
    static bool is_top_level(const std::string& keyword) {
        return keyword == "song" || keyword == "bpm" || keyword == "rows_per_beat" || keyword == "song_rows" ||
               keyword == "channel" || keyword == "route" || keyword == "order" || keyword == "order!" ||
               keyword == "phrase" || keyword == "track";
    }

    std::string block_description() const {
        return std::string(block_->phrase ? "phrase '" : "track '") + block_->name + "'";
    }

    void song_name() {
        // A flag of its own, because song "" is a name too: an empty string could not tell a name
        // given as empty from none given.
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

    // The optional does two jobs: it holds the value and shows that the line has been seen. A
    // value that fails its check leaves it empty, so a later correct line is accepted and not
    // called a duplicate.
    void header_value(std::optional<Setting>& field, const std::string& what, int64_t low, int64_t high) {
        if (field) {
            fail(tokens_[0].at, "'" + what + "' is given twice (first at line " + std::to_string(field->at.line) + ")");
            return;
        }
        const std::optional<int64_t> value = number(1, what, low, high);
        if (!value) return;
        // Stored before the check for extra words, so a line such as 'bpm 120 x' is reported and
        // still counts as the one bpm line.
        field = Setting{*value, tokens_[1].at};
        no_more(2);
    }

    void channel() {
        if (!word_at(1) || !is_identifier(tokens_[1].text)) {
            fail(tokens_.size() > 1 ? tokens_[1].at : end_of_line(),
                 "expected a channel name (letters, digits and _) after 'channel'");
            return;
        }
        // The declaration is built apart and joins song_.channels on the last line, so a bad
        // setting leaves no half-filled channel behind.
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
            std::vector<std::string> names = {channel_type_name(CHANNEL_MASTER_TRACK)};
            for (const DeviceKind* kind : device_kinds()) names.push_back(kind->name);
            fail(tokens_[2].at, "unknown device type '" + tokens_[2].text + "'" + suggestion(tokens_[2].text, names) +
                                    "; the types are " + join(names));
            return;
        }
        decl.type = *type;
        std::vector<Option> settings;
        if (!options(3, settings)) return;
        for (const Option& option : settings) {
            // The key chooses the target field and the upper bound; the checks and the assignment
            // after the chain are then shared. An unknown key returns, so the pointer is set
            // whenever they are reached.
            std::optional<Setting>* field = nullptr;
            int64_t high = MAX_ROWS;
            if (option.key == "voices") {
                field = &decl.voices;
                // The limit depends on the device type, which is why the type is read before the
                // settings.
                high = max_voices(decl.type);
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
            // Tested after the key is known to be valid, so a misspelt key on a master-track
            // channel gets the spelling message first.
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
        // word_at(3) implies four tokens, so reading tokens_[2] is within bounds. Spaces around
        // the arrow are optional, since the lexer splits 'a->b' itself.
        if (!word_at(1) || !word_at(3) || tokens_.size() < 4 || tokens_[2].kind != TokenKind::ARROW) {
            fail(tokens_.size() > 1 ? tokens_[1].at : end_of_line(),
                 "expected a route written 'route SOURCE -> DESTINATION AMOUNT'");
            return;
        }
        decl.source = tokens_[1].text;
        decl.source_at = tokens_[1].at;
        decl.destination = tokens_[3].text;
        decl.destination_at = tokens_[3].at;
        // Without an amount the field keeps the value that RouteDecl starts with. The number()
        // bounds of 0 to 255 make the cast to uint8_t exact.
        if (tokens_.size() > 4) {
            const std::optional<int64_t> amount = number(4, "the route's amount", 0, 255);
            if (!amount) return;
            decl.amount = static_cast<uint8_t>(*amount);
            // Extra words drop the whole route, unlike the header values, which are kept.
            if (!no_more(5)) return;
        }
        song_.routes.push_back(std::move(decl));
    }

    // Reads both 'order' and 'order!'; the two differ only in the flag stored with the names. A
    // line without names is accepted and gives an empty list.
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
            // Each name keeps its own place, so a later message can point at the name and not just
            // at the line.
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
        // Catches 'phrase a 16', where the bare number can only be a length, and answers with the
        // exact text to write. options() would report the same token with a more general message.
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
            // The pointer refers to an element of the song's own container. It stays good while
            // the block is open because a new block is added only after block_ has been cleared.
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
                // The lower bound of 1 means that a phrase accepted here is never empty of rows.
                const std::optional<int64_t> length = number(option.value_index, "length", 1, MAX_ROWS);
                if (!length) return;
                block.length = *length;
                has_length = true;
            }
            if (!has_length) {
                fail(end_of_line(), "phrase '" + block.name + "' needs its length in rows, as in length=16");
                return;
            }
            // Phrase names must be unique, and the comparison comes before the push so that a
            // phrase is not compared with itself. Track names are not compared here.
            for (const Block& other : song_.phrases) {
                if (other.name == block.name) {
                    fail(block.at, "phrase '" + block.name + "' is defined twice (first at line " +
                                       std::to_string(other.at.line) + ")");
                    return;
                }
            }
            // The name is moved away with the block, so messages that quote block.name have to
            // come before this line.
            song_.phrases.push_back(std::move(block));
            block_ = &song_.phrases.back();
        } else {
            // options() has accepted the pairs as well formed, so the first key is a fair place to
            // point at for all of them.
            if (!settings.empty()) {
                fail(settings[0].key_at, "a track takes no settings; they belong on the channel line");
                return;
            }
            song_.tracks.push_back(std::move(block));
            block_ = &song_.tracks.back();
        }
    }

    // Whether the line has a token i, reading on when it is past those read.
    bool have(size_t i) {
        // False means either the end of the line or a string that never closes; lexer_.failed()
        // tells them apart. Adding a token may move the others, so a reference into tokens_ must
        // not be held across a call.
        while (i >= tokens_.size()) {
            if (!lexer_.next(token_, diagnostics_)) return false;
            tokens_.push_back(token_);
        }
        return true;
    }

    void row() {
        RowItem item;
        item.line = line_;
        item.line_start = static_cast<uint32_t>(line_start_);
        const std::optional<int64_t> row = parse_integer(tokens_[0].text);
        // A word without a number reaches this point through its colon: both '4a:' and '-1:' are
        // reported here.
        if (!row || *row < 0) {
            fail(tokens_[0].at, "a row number is a whole number from 0, not '" + tokens_[0].text + "'");
            return;
        }
        if (*row >= MAX_ROWS) {
            fail(tokens_[0].at, "row " + tokens_[0].text + " is past the last row a channel can have (" +
                                    std::to_string(MAX_ROWS - 1) + ")");
            return;
        }
        // Taken out of the tokens now, because the loop below may discard the token that held it.
        item.row = static_cast<int32_t>(*row);
        if (tokens_.size() < 2 || tokens_[1].kind != TokenKind::COLON) {
            fail(tokens_.size() < 2 ? end_of_line() : tokens_[1].at, "expected ':' after the row number");
            return;
        }
        // Cells of all rows share one list, and a row owns the run from first_cell on. The run is
        // unbroken because one row is read at a time, and cutting the list back to first_cell
        // undoes exactly this row.
        item.first_cell = static_cast<uint32_t>(song_.cells.size());
        const auto drop_cells = [&] { song_.cells.resize(item.first_cell); };
        size_t i = 2;
        while (have(i)) {
            // have(i) has just made sure that token i exists, so after the erase it is token 0 and
            // tokens_ is not empty. With name=value cells i goes 2, 5, ... 254, 257, so the first
            // cut removes 257 tokens. Memory for a long row therefore stays bounded.
            if (i >= 256) {  // the cells before i are kept: let their tokens go
                tokens_.erase(tokens_.begin(), tokens_.begin() + static_cast<std::ptrdiff_t>(i));
                i = 0;
            }
            // Only words can be cells. A cell stores an offset and a size in the source, and a
            // word's text is exactly those bytes, while a string's text lacks its quotes and
            // backslashes.
            if (tokens_[i].kind != TokenKind::WORD) {
                fail(tokens_[i].at, "expected name=value or a note, not '" + tokens_[i].text + "'");
                return drop_cells();
            }
            RowCell cell;
            // A lone word, such as a note, is its own value and leaves the cell's name fields as
            // they start.
            size_t value = i;
            if (have(i + 1) && tokens_[i + 1].kind == TokenKind::EQUALS) {
                if (!have(i + 2) || tokens_[i + 2].kind != TokenKind::WORD) {
                    fail(i + 2 < tokens_.size() ? tokens_[i + 2].at : end_of_line(),
                         "expected a value after '" + tokens_[i].text + "='");
                    return drop_cells();
                }
                // Sizes are kept in a uint8_t, so MAX_CELL_WORD must not go above 255, or the cast
                // below would cut a size short without notice.
                if (tokens_[i].text.size() > MAX_CELL_WORD) {
                    fail(tokens_[i].at, "a name of more than " + std::to_string(MAX_CELL_WORD) + " bytes (no parameter has one)");
                    return drop_cells();
                }
                cell.name_at = static_cast<uint32_t>(tokens_[i].offset);
                cell.name_size = static_cast<uint8_t>(tokens_[i].text.size());
                value = i + 2;
            }
            // Bound after the have() calls of this turn, since those may move the tokens.
            const Token& word = tokens_[value];
            if (word.text.size() > MAX_CELL_WORD) {
                fail(word.at, "a value of more than " + std::to_string(MAX_CELL_WORD) + " bytes (no value is that long)");
                return drop_cells();
            }
            cell.value_at = static_cast<uint32_t>(word.offset);
            cell.value_size = static_cast<uint8_t>(word.text.size());
            song_.cells.push_back(cell);
            // Steps past one token for a lone word and three for name=value.
            i = value + 1;
        }
        // The loop ends in the same way for a finished line and for an unclosed string; in the
        // second case the error is reported already and the cells read so far must go.
        if (lexer_.failed()) return drop_cells();
        // Can be 0: '5:' with nothing after it is kept as a row without cells.
        item.cell_count = static_cast<uint32_t>(song_.cells.size() - item.first_cell);
        block_->items.push_back(item);
    }

    void play() {
        PlayItem item;
        if (!word_at(1)) {
            fail(tokens_.size() > 1 ? tokens_[1].at : end_of_line(), "expected the name of a phrase after 'play'");
            return;
        }
        // Cut from song_.text and not taken from the token, which the next line replaces. The
        // phrase may be defined further down, so its name is not checked here.
        item.phrase = song_.text.substr(tokens_[1].offset, tokens_[1].text.size());
        item.at = tokens_[1].at;
        size_t i = 2;
        std::vector<Option> settings;
        // "x4" is short for times=4.
        while (i < tokens_.size()) {
            // The test for '=' leaves a pair such as x4=2 to the key=value code below, which
            // reports x4 as an unknown setting. A lone 'x' is too short to count.
            if (word_at(i) && tokens_[i].text.size() > 1 && tokens_[i].text[0] == 'x' &&
                (i + 1 >= tokens_.size() || tokens_[i + 1].kind != TokenKind::EQUALS)) {
                // parse_integer() reads what follows the 'x', so hexadecimal works as well: x0x10
                // is 16 repeats.
                const std::optional<int64_t> times = parse_integer(std::string_view(tokens_[i].text).substr(1));
                if (!times || *times < 1 || *times > MAX_ROWS) {
                    fail(tokens_[i].at, "a repeat count is written x1 to x65535, not '" + tokens_[i].text + "'");
                    return;
                }
                item.times = static_cast<int32_t>(*times);
                ++i;
                continue;
            }
            // Turns 'at 16' into the advice to write at=16. Limited to the known settings, so that
            // two other words in a row get the general message.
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
                // A start is a row index, so it ends one below MAX_ROWS; times and every are
                // counts and may reach it.
                const std::optional<int64_t> value = number(v, "at", 0, MAX_ROWS - 1);
                if (!value) return;
                item.start = static_cast<int32_t>(*value);
            } else if (key == "times") {
                const std::optional<int64_t> value = number(v, "times", 1, MAX_ROWS);
                if (!value) return;
                item.times = static_cast<int32_t>(*value);
            } else if (key == "every") {
                const std::optional<int64_t> value = number(v, "every", 1, MAX_ROWS);
                if (!value) return;
                item.every = static_cast<int32_t>(*value);
            } else if (key == "transpose") {
                // The one setting here that may be negative.
                const std::optional<int64_t> value = number(v, "transpose", -MAX_TRANSPOSE, MAX_TRANSPOSE);
                if (!value) return;
                item.transpose = static_cast<int16_t>(*value);
            } else if (key == "column") {
                const std::optional<int64_t> value = number(v, "column", 1, MAX_VOICES);
                if (!value) return;
                item.column = static_cast<int16_t>(*value);
            } else {
                fail(tokens_[i].at, "unknown play setting '" + key + "'" +
                                        suggestion(key, {"at", "times", "every", "transpose", "column"}) +
                                        "; the settings are at, times (or xN), every, transpose and column");
                return;
            }
            i += 3;
        }
        // The index is taken before the push, so it names the play about to be added: with three
        // plays stored, this one is number 3. The block keeps the reference among its rows, ramps
        // and rests, in source order.
        block_->items.push_back(PlayRef{static_cast<uint32_t>(song_.plays.size())});
        song_.plays.push_back(std::move(item));
    }

    // FROM..TO in token i, each end within [low, high]; nothing after
    // reporting (at the end concerned) what it should be.
    std::optional<std::pair<int64_t, int64_t>> range(size_t i, const std::string& what, const std::string& example,
                                                     int64_t low, int64_t high, const std::string& range_note = "") {
        // The caller has to know that token i exists; both uses in ramp() come after
        // key_value_at(), which proves it.
        const Token& token = tokens_[i];
        const size_t dots = token.text.find("..");
        const std::string_view text = token.text;
        const std::optional<int64_t> from =
            dots == std::string::npos ? std::nullopt : parse_integer(text.substr(0, dots));
        // For '14..130' dots is 2, so the ends are '14' and, from byte 4, '130'. A missing end, as
        // in '14..', is an empty text, which parse_integer() refuses.
        const std::optional<int64_t> to =
            dots == std::string::npos ? std::nullopt : parse_integer(text.substr(dots + 2));
        if (!from || !to) {
            fail(token.at, what + " are written FROM..TO, as in " + example + ", not '" + token.text + "'");
            return std::nullopt;
        }
        // Each number travels with its offset in the token, so the error falls on the end at
        // fault: for '14..300' in column 10 and a limit of 254, it points at column 14.
        for (const auto& [value, offset] : {std::pair{*from, size_t{0}}, std::pair{*to, dots + 2}}) {
            if (value < low || value > high) {
                fail({token.at.line, token.at.column + static_cast<int>(offset)},
                     what + " must be " + std::to_string(low) + " to " + std::to_string(high) + range_note + ", not " +
                         std::to_string(value));
                return std::nullopt;
            }
        }
        // The two ends are not compared: values may fall as well as rise, and ramp() makes its own
        // check for rows.
        return std::pair{*from, *to};
    }

    void ramp() {
        RampItem item;
        bool has_cell = false, has_rows = false, has_every = false;
        // Each turn uses one key=value pair, three tokens, and the pairs may come in any order.
        for (size_t i = 1; i < tokens_.size(); i += 3) {
            // Any two words side by side are taken for a forgotten '=', because the parameter's
            // name is not from a fixed list that could be tested.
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
            // A repeated parameter is not tested here; the has_cell branch below catches it.
            if ((key == "rows" && has_rows) || (key == "every" && has_every)) {
                fail(tokens_[i].at, "'" + key + "' is given twice");
                return;
            }
            if (key == "rows") {
                const auto rows = range(v, "a ramp's rows", "rows=128..255", 0, MAX_ROWS - 1);
                if (!rows) return;
                // Range accepts '8..8' and '9..3', so the order is checked here: a ramp needs at
                // least two rows. Equal ends get the extra hint.
                if (rows->second <= rows->first) {
                    fail(tokens_[v].at, "a ramp runs from its first row to a later last row, not " + tokens_[v].text +
                                            (rows->second == rows->first ? " (one row is a row line)" : ""));
                    return;
                }
                item.first = static_cast<int32_t>(rows->first);
                item.last = static_cast<int32_t>(rows->second);
                item.at = tokens_[v].at;
                has_rows = true;
            } else if (key == "every") {
                const std::optional<int64_t> every = number(v, "every", 1, MAX_ROWS);
                if (!every) return;
                item.every = static_cast<int32_t>(*every);
                has_every = true;
            } else if (has_cell) {
                // With the parameter already known, another key is either a misspelt setting or a
                // second parameter. 'evry' is one letter from 'every' and is called unknown; a
                // name near neither word gets the advice to write another ramp line.
                const std::string close = suggestion(key, {"rows", "every"});
                fail(tokens_[i].at, close.empty() ? "a ramp sets one parameter: write another ramp line for '" + key +
                                                        "'"
                                                  : "unknown ramp setting '" + key + "'" + close);
                return;
            } else {
                // Any other key is the parameter, taken without checking its name. 254 is the top
                // because 255 stands for 'no change', and it also makes the casts to uint8_t
                // exact.
                const auto values = range(v, "a ramp's values", "cutoff=14..130", 0, 254, " (255 is 'no change')");
                if (!values) return;
                item.from = static_cast<uint8_t>(values->first);
                item.to = static_cast<uint8_t>(values->second);
                item.name = song_.text.substr(tokens_[i].offset, tokens_[i].text.size());
                item.name_at = tokens_[i].at;
                has_cell = true;
            }
        }
        // Checked after the loop because the order of the pairs is free. 'every' may be left out,
        // and then the item keeps the step it starts with.
        if (!has_cell) {
            fail(end_of_line(), "a ramp needs a parameter and its values, as in cutoff=14..130");
        } else if (!has_rows) {
            fail(end_of_line(), "a ramp needs its rows, as in rows=128..255");
        } else {
            // As in play(), the index comes before the push so that it names the new ramp.
            block_->items.push_back(RampRef{static_cast<uint32_t>(song_.ramps.size())});
            song_.ramps.push_back(std::move(item));
        }
    }

    void rest() {
        const std::optional<int64_t> rows = number(1, "the rows of a rest", 0, MAX_ROWS);
        // When the number is bad, no_more() is not called, so a line gives one error at most. A
        // rest of 0 rows is accepted and still adds an item.
        if (!rows || !no_more(2)) return;
        block_->items.push_back(RestItem{static_cast<int32_t>(*rows)});
    }

    SongSource& song_;
    // Like song_, a reference to the caller's object, which has to outlive the parser.
    Diagnostics& diagnostics_;
    // The tokens of the current line, counted from its first word until row() discards the ones it
    // has used.
    std::vector<Token> tokens_;
    // Kept as a member so that row() and too_many_tokens() can go on reading where parse()
    // stopped.
    LineLexer lexer_;
    // The lexer writes each token here before it is copied into tokens_.
    Token token_;
    int line_ = 0;
    size_t line_start_ = 0;
    Block* block_ = nullptr;  // the open phrase or track
    // Set when a block was closed by force, cleared by the next 'end' or by the next phrase or
    // track line.
    bool stray_end_expected_ = false;
};

}  // namespace

// The parser lives for this one call. After errors the song may be filled in part, so the caller
// has to look at the diagnostics before using it.
void parse_song(std::string_view text, SongSource& song, Diagnostics& diagnostics) {
    Parser(song, diagnostics).parse(text);
}

}  // namespace zef::source
