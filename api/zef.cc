// The C interface over Session and the song language.
#include "zef/zef.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/session.h"
#include "instruments/drum_synth.h"
#include "engine/channel_mixer.h"
#include "engine/parallel_walk.h"
#include "engine/row_sink.h"
#include "render/render_loop.h"
#include "report/module_report.h"
#include "format/master_clock.h"
#include "format/module_format.h"
#include "format/module_writer.h"
#include "language/song_decompiler.h"
#include "language/song_source.h"
#include "midi/midi_export.h"
#include "midi/midi_import.h"

// The handle that C callers hold. It owns its session alone, so deleting the handle frees the
// session too. Both functions that make one, zef_song_open and zef_song_successor, test the
// session first, so session is not null in a handle they return.
struct zef_song {
    std::unique_ptr<zef::Session> session;
};

namespace {

void write_error(char* error, size_t error_size, std::string_view text) {
    if (error == nullptr || error_size == 0) return;
    // Cuts the text to what fits and leaves a byte for the terminator: with error_size 8, "no
    // source" becomes "no sour" and a NUL. The subtraction cannot wrap, as a size of 0 has
    // returned above. An empty text just empties the buffer, which zef_compile uses on success.
    const size_t n = std::min(text.size(), error_size - 1);
    std::memcpy(error, text.data(), n);
    error[n] = '\0';
}

// Where an entry point reports a failure: its error buffer, if it has one,
// the message written between `prefix` and `suffix`.
struct ErrorOut {
    // Without a buffer: text stays null, and guarded then reports a failure by its return value
    // alone.
    ErrorOut() = default;
    ErrorOut(char* text_, size_t size_, std::string_view prefix_ = {}, std::string_view suffix_ = {})
        : text(text_), size(size_), prefix(prefix_), suffix(suffix_) {}
    char* text = nullptr;
    size_t size = 0;
    // Views, not copies: the characters must outlive the call. The one caller that sets them,
    // zef_compile, passes literals.
    std::string_view prefix;
    std::string_view suffix;
};

// Runs an entry point's body so that nothing it throws crosses the C
// interface: a failure returns `failed` and says what it was in `error`.
template <class Result, class Body>
Result guarded(Result failed, ErrorOut error, const Body& body) noexcept {
    std::string_view what;
    try {
        // A failure that the body finds itself comes back here as an ordinary result, with the
        // message the body wrote left as it is. Only a thrown exception goes on to the code below,
        // which writes over the buffer.
        return body();
    } catch (const std::bad_alloc&) {
        // Caught ahead of std::exception, its base class, which would otherwise take it. The
        // message is a literal, so reporting a lack of memory needs none.
        what = "out of memory";
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "unexpected failure";
    }
    // Written piece by piece: building a message might fail too.
    if (error.text != nullptr && error.size > 0) {
        error.text[0] = '\0';
        // Where the next piece goes: on the terminator of the one before. It stops at size - 1 at
        // the latest, so write_error still has room for a NUL. With a size of 20, the prefix "1:1:
        // error: " takes 12 bytes, "out of memory" is cut to 7, at is 19, and the suffix adds only
        // its terminator.
        size_t at = 0;
        for (std::string_view piece : {error.prefix, what, error.suffix}) {
            write_error(error.text + at, error.size - at, piece);
            at += std::min(piece.size(), error.size - 1 - at);
        }
    }
    return failed;
}

template <class Result, class Body>
Result guarded(Result failed, const Body& body) noexcept {
    // For entry points without an error buffer: the caller learns of a failure from the returned
    // value only.
    return guarded(failed, ErrorOut{}, body);
}

// NULL with a non-zero size: no bytes to read, refused.
bool missing(const void* data, size_t size) { return data == nullptr && size != 0; }
constexpr std::string_view NO_DATA = "no data: a null pointer with a size";

// A copy of `text` in memory that zef_free releases; NULL when there is none.
char* copy_out(const std::string& text) {
    // From malloc and not new, because zef_free hands the pointer to std::free.
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out == nullptr) return nullptr;
    // One byte more than the length: data() of a std::string ends in a NUL, which is copied along.
    std::memcpy(out, text.data(), text.size() + 1);
    return out;
}

std::span<const uint8_t> bytes_of(const void* data, size_t size) {
    // A null pointer gives an empty span whatever the size, so the size is lost here. Callers
    // therefore turn down null with a size before they come here, through missing, refused or
    // parsed.
    if (data == nullptr) return {};
    return {static_cast<const uint8_t*>(data), size};
}

// The layout of a valid module image, or false with the loader's message
// (or that there are no bytes) in error.
bool parsed(const void* data, size_t size, zef::ModuleLayout& layout, char* error, size_t error_size) {
    if (missing(data, size)) {
        write_error(error, error_size, NO_DATA);
        return false;
    }
    zef::LoadError load_error;
    if (!zef::parse_module(bytes_of(data, size), layout, load_error)) {
        write_error(error, error_size, zef::describe(load_error));
        return false;
    }
    return true;
}

template <class Report>
char* report(const void* data, size_t size, const char* name, char* error, size_t error_size, Report make) {
    // The shared body of the functions that turn a module into text: parse, let make build a
    // string from the layout and the title, and copy that into memory for the caller. The buffer
    // is given twice on purpose: parsed writes the loader's message, guarded writes what is
    // thrown.
    return guarded<char*>(nullptr, {error, error_size}, [&]() -> char* {
        zef::ModuleLayout layout;
        if (!parsed(data, size, layout, error, error_size)) return nullptr;
        return copy_out(make(layout, std::string(name == nullptr ? "song" : name)));
    });
}

// The public header has its own copy of the magic bytes, so that C callers need none of the inner
// headers. The build stops here if the two differ in size or in one of their first four bytes.
static_assert(sizeof ZEF_MODULE_MAGIC == sizeof zef::MODULE_MAGIC &&
              ZEF_MODULE_MAGIC[0] == zef::MODULE_MAGIC[0] && ZEF_MODULE_MAGIC[1] == zef::MODULE_MAGIC[1] &&
              ZEF_MODULE_MAGIC[2] == zef::MODULE_MAGIC[2] && ZEF_MODULE_MAGIC[3] == zef::MODULE_MAGIC[3]);

// NULL with a size is a caller's mistake, refused rather than read.
bool refused(const void* data, size_t size, char* error, size_t error_size) {
    // The same condition as in missing, but this one also writes the message, with the size in it.
    // Null with a size of 0 passes and goes on as empty input.
    if (data != nullptr || size == 0) return false;
    write_error(error, error_size, "no data (NULL) with a size of " + std::to_string(size) + " bytes");
    return true;
}

// `text` cut at each `separator` (a last piece without one counts too).
std::vector<std::string> lines_of(const char* text, char separator = '\n') {
    std::vector<std::string> lines;
    if (text == nullptr) return lines;
    std::string line;
    // Empty pieces between separators are kept, so that the names after an empty line stay at
    // their places: "a\n\nb" gives "a", "" and "b".
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == separator) {
            lines.push_back(line);
            line.clear();
        } else {
            line += *c;
        }
    }
    // Adds the last piece when no separator follows it. After a closing separator there is nothing
    // to add: "a\nb\n" and "a\nb" both give two pieces.
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// Quoted words of a message ('...') cut to QUOTE_LIMIT bytes and "...", so
// that an error about a word of a million letters stays one short line.
constexpr size_t QUOTE_LIMIT = 64;

std::string with_short_quotes(const std::string& text) {
    std::string out;
    // The first byte not yet copied to out. Each turn copies up to and including an opening quote,
    // then the word, whole or cut, then the closing quote, and moves past it.
    size_t at = 0;
    while (at < text.size()) {
        // A quote opens a word at the start or after a space or bracket (not
        // the apostrophe of "song's").
        size_t open = text.find('\'', at);
        // In "song's 'abc'" the quote at 4 follows a letter and is passed over; the one at 7
        // follows a space and opens. The test for open > 0 comes before the look at the byte ahead
        // of it, so a quote at the very start opens without reading outside the text.
        while (open != std::string::npos && open > 0 && std::strchr(" ([", text[open - 1]) == nullptr) {
            open = text.find('\'', open + 1);
        }
        // With no opening quote, close is npos as well, so the one test below covers both a
        // missing opening and a missing closing quote.
        const size_t close = open == std::string::npos ? open : text.find('\'', open + 1);
        if (close == std::string::npos) break;
        out.append(text, at, open + 1 - at);
        const size_t length = close - open - 1;
        if (length > QUOTE_LIMIT) {
            // 61 bytes and the three dots make the limit of 64 again: a word of 64 bytes stays
            // whole, one of 65 is cut. The byte at keep is the first one dropped; while it is a
            // continuation byte, the cut moves back. A two-byte letter at bytes 60 and 61 makes
            // keep 60, so the letter goes as a whole.
            size_t keep = QUOTE_LIMIT - 3;
            // Not inside a UTF-8 sequence.
            while (keep > 0 && (static_cast<unsigned char>(text[open + 1 + keep]) & 0xC0) == 0x80) --keep;
            out.append(text, open + 1, keep);
            out += "...";
        } else {
            out.append(text, open + 1, length);
        }
        out += '\'';
        at = close + 1;
    }
    // The rest, from the last closing quote on, or the whole text when no word was quoted. Here at
    // is at most the length, where append accepts the position and adds nothing.
    out.append(text, at, std::string::npos);
    return out;
}

// The callbacks of zef_render_rows as the row loop's sink and the mixer's tap.
class CallbackSink final : public zef::RowSink, public zef::MixTap {
public:
    // The row function must not be null, as row() calls it untested. The channel function may be,
    // as long as the sink is not set as a tap; zef_render_rows sees to both.
    CallbackSink(zef_row_function row, zef_channel_function channel, void* user)
        : row_(row), channel_(channel), user_(user) {}
    bool row(int32_t row_index, const float* mix, int32_t frames, uint8_t master_volume) override {
        // The two interfaces answer the opposite way round: the C callback returns non-zero to
        // stop, the sink returns false. The answer is also kept, so that zef_render_rows can tell
        // a stopped render from one that ran to its end.
        stopped_ = row_(user_, row_index, mix, frames, master_volume) != 0;
        return !stopped_;
    }
    void channel_rendered(int channel, const float* buffer, int frames) override {
        channel_(user_, channel, buffer, frames);
    }
    bool stopped() const { return stopped_; }

private:
    zef_row_function row_;
    zef_channel_function channel_;
    void* user_;
    bool stopped_ = false;
};

}  // namespace

extern "C" {

const char* zef_version(void) { return ZEF_VERSION; }

zef_song* zef_song_open(const void* data, size_t size, char* error, size_t error_size) {
    return guarded<zef_song*>(nullptr, {error, error_size}, [&]() -> zef_song* {
        if (missing(data, size)) {
            write_error(error, error_size, NO_DATA);
            return nullptr;
        }
        zef::LoadError load_error;
        std::unique_ptr<zef::Session> session = zef::Session::open(bytes_of(data, size), load_error);
        if (!session) {
            write_error(error, error_size, zef::describe(load_error));
            return nullptr;
        }
        // If this allocation throws, the unique_ptr still frees the session, and guarded reports
        // the lack of memory.
        return new zef_song{std::move(session)};
    });
}

// Deleting null does nothing, so a handle from a failed open may be closed too.
void zef_song_close(zef_song* song) { delete song; }

int zef_song_channels(const zef_song* song) {
    return guarded(-1, [&] { return song->session->channels(); });
}

int zef_song_rows(const zef_song* song) {
    return guarded(-1, [&] { return song->session->rows(); });
}

long long zef_song_frames(const zef_song* song) {
    return guarded(-1LL, [&] { return static_cast<long long>(song->session->frames()); });
}

size_t zef_song_render_f32(zef_song* song, float* interleaved, size_t frames) {
    return guarded<size_t>(0, [&]() -> size_t {
        // The size here is in frames, not bytes; missing only asks whether it is zero. Null with 0
        // frames goes on to the session.
        if (missing(interleaved, frames)) return 0;
        return song->session->render_f32(interleaved, frames);
    });
}

size_t zef_song_render_s16(zef_song* song, int16_t* interleaved, size_t frames) {
    return guarded<size_t>(0, [&]() -> size_t {
        if (missing(interleaved, frames)) return 0;
        return song->session->render_s16(interleaved, frames);
    });
}

int zef_song_seek_row(zef_song* song, int row) {
    return guarded(-1, [&] { return song->session->seek_row(row) ? 0 : -1; });
}

int zef_song_row(const zef_song* song) {
    return guarded(-1, [&] { return song->session->row(); });
}

long long zef_song_frame(const zef_song* song) {
    return guarded(-1LL, [&] { return static_cast<long long>(song->session->frame()); });
}

long long zef_song_row_frame(const zef_song* song, int row) {
    return guarded(-1LL, [&]() -> long long {
        // The row count itself is let through, unlike in zef_song_tempo: it asks for the frame at
        // which the last row ends.
        if (row < 0 || row > song->session->rows()) return -1;
        return static_cast<long long>(zef::frames_in_rows(song->session->layout(), 0, row));
    });
}

// The facts of every row in one walk of the master clock, so that a caller
// need not ask zef_song_row_frame and zef_song_tempo row by row (each walks
// from row 0).
int zef_song_row_facts(const zef_song* song, double* row_frames, unsigned char* rows_per_beat) {
    // Either array may be null, to leave out that fact. If given, row_frames needs room for one
    // entry more than there are rows, and rows_per_beat for one per row.
    if (song == nullptr) return -1;
    const zef::ModuleLayout& layout = song->session->layout();
    const int rows = song->session->rows();
    zef::MasterClock clock(layout);
    uint64_t frame = 0;
    for (int r = 0; r < rows; ++r) {
        // Written before the clock advances, since frame is still the sum of the rows before r.
        // The rows per beat and the length of row r are read after the advance, which takes the
        // clock into that row.
        if (row_frames != nullptr) row_frames[r] = static_cast<double>(frame);
        clock.advance(layout);
        if (rows_per_beat != nullptr) rows_per_beat[r] = static_cast<unsigned char>(clock.rows_per_beat());
        frame += static_cast<uint64_t>(clock.frames_per_row());
    }
    // The extra entry is the end of the song. Rows of 100, 100 and 120 frames give 0, 100, 200 and
    // 320, so the length of a row is the difference between two neighbours, for the last one too.
    if (row_frames != nullptr) row_frames[rows] = static_cast<double>(frame);
    return rows;
}

int zef_song_set_muted(zef_song* song, int channel, int muted) {
    return guarded(-1, [&] { return song->session->set_muted(channel, muted != 0) ? 0 : -1; });
}

int zef_song_set_live(zef_song* song, int on) {
    if (song == nullptr) return -1;
    return guarded(-1, [&] {
        song->session->set_live(on != 0);
        return 0;
    });
}

int zef_song_note(zef_song* song, int channel, int key, int velocity, int on) {
    if (song == nullptr) return -1;
    return guarded(-1, [&] { return song->session->live_note(channel, key, velocity, on != 0) ? 0 : -1; });
}

int zef_song_drum_sections(const zef_song* song, int channel) {
    if (song == nullptr) return -1;
    return guarded(-1, [&] {
        const zef::Session& session = *song->session;
        if (channel < 0 || channel >= session.channels()) return -1;
        // The cast gives null both for another kind of device and for a null device, so each of
        // these channels answers -1, as one outside the song does.
        const auto* drum = dynamic_cast<const zef::DrumSynth*>(session.device(channel));
        return drum == nullptr ? -1 : drum->live_sections();
    });
}

int zef_song_set_held(zef_song* song, int held) {
    if (song == nullptr) return -1;
    return guarded(-1, [&] {
        song->session->set_held(held != 0);
        return 0;
    });
}

int zef_song_set_soloed(zef_song* song, int channel, int soloed) {
    return guarded(-1, [&] { return song->session->set_soloed(channel, soloed != 0) ? 0 : -1; });
}

int zef_song_muted(const zef_song* song, int channel) {
    return guarded(-1, [&] {
        if (channel < 0 || channel >= song->session->channels()) return -1;
        return song->session->heard_muted(channel) ? 1 : 0;
    });
}

int zef_song_set_threads(zef_song* song, int threads) {
    return guarded(-1, [&] {
        // A count below 1 is an error here, while zef_render_rows takes 0 as the default number.
        // One above the maximum is lowered without a failure.
        if (threads < 1) return -1;
        song->session->set_threads(std::min(threads, zef::MAX_WALK_THREADS));
        return 0;
    });
}

const char* zef_song_channel_kind(const zef_song* song, int channel) {
    return guarded<const char*>(nullptr, [&]() -> const char* {
        if (channel < 0 || channel >= song->session->channels()) return nullptr;
        return zef::channel_type_name(song->session->layout().types[channel]);
    });
}

int zef_song_channel_is_generator(const zef_song* song, int channel) {
    return guarded(-1, [&] {
        if (channel < 0 || channel >= song->session->channels()) return -1;
        return zef::is_generator(song->session->layout().types[channel]) ? 1 : 0;
    });
}

int zef_song_tempo(const zef_song* song, int row, int* bpm, int* rows_per_beat) {
    return guarded(-1, [&] {
        const zef::ModuleLayout& layout = song->session->layout();
        if (row < 0 || row >= song->session->rows()) return -1;
        int b = layout.bpm;
        int r = layout.rows_per_beat;
        if (layout.has_master_track) {
            // Past the end of the master track its last values stay in force, and a track of
            // length 0 gives -1, so that the loop does not run. With 120 bpm in the layout, 140 at
            // row 8 and a length of 16, row 7 gives 120, and rows 8 and 40 give 140.
            const int last = std::min<int>(row, layout.master.length - 1);
            for (int k = 0; k <= last; ++k) {
                if (layout.master.bpm[k] != zef::NO_CHANGE) b = layout.master.bpm[k];
                if (layout.master.rows_per_beat[k] != zef::NO_CHANGE) r = layout.master.rows_per_beat[k];
            }
        }
        if (bpm != nullptr) *bpm = b;
        if (rows_per_beat != nullptr) *rows_per_beat = r;
        return 0;
    });
}

int zef_song_levels(zef_song* song, float* peaks, int count) {
    return guarded(-1, [&] {
        if (peaks == nullptr && count > 0) return -1;
        std::vector<float> levels;
        song->session->take_levels(levels);
        // The smaller of the room given and the levels there are. A negative count makes n
        // negative: nothing is copied, and the result is 0 rather than a negative number that
        // would look like a failure.
        const int n = std::min(count, static_cast<int>(levels.size()));
        for (int i = 0; i < n; ++i) peaks[i] = levels[i];
        return std::max(n, 0);
    });
}

int zef_song_replace(zef_song* song, const void* data, size_t size, char* error, size_t error_size) {
    return guarded(-1, {error, error_size}, [&] {
        if (missing(data, size)) {
            write_error(error, error_size, NO_DATA);
            return -1;
        }
        zef::LoadError load_error;
        if (!song->session->replace(bytes_of(data, size), load_error)) {
            write_error(error, error_size, zef::describe(load_error));
            return -1;
        }
        return 0;
    });
}

zef_song* zef_song_successor(const zef_song* song, const void* data, size_t size, char* error, size_t error_size) {
    return guarded<zef_song*>(nullptr, {error, error_size}, [&]() -> zef_song* {
        if (missing(data, size)) {
            write_error(error, error_size, NO_DATA);
            return nullptr;
        }
        zef::LoadError load_error;
        std::unique_ptr<zef::Session> next = song->session->successor(bytes_of(data, size), load_error);
        if (!next) {
            write_error(error, error_size, zef::describe(load_error));
            return nullptr;
        }
        // A handle of its own beside the one it was made from: each is closed with its own
        // zef_song_close.
        return new zef_song{std::move(next)};
    });
}

int zef_song_first_changed_row(const zef_song* successor) {
    return guarded(-1, [&] { return successor->session->first_changed(); });
}

int zef_song_converged_row(const zef_song* song) {
    return guarded(-1, [&] { return song->session->converged_row(); });
}

int zef_song_replace_rows(const zef_song* song, const void* data, size_t size, char* error, size_t error_size) {
    return guarded(-1, {error, error_size}, [&] {
        if (missing(data, size)) {
            write_error(error, error_size, NO_DATA);
            return -1;
        }
        zef::LoadError load_error;
        const int32_t rows = song->session->replace_cost(bytes_of(data, size), load_error);
        // A negative result marks a failure and comes with a message; otherwise the number of rows
        // is returned and the buffer is left alone.
        if (rows < 0) write_error(error, error_size, zef::describe(load_error));
        return rows;
    });
}

int zef_compile(const char* source, size_t size, void** module, size_t* module_size, char* errors,
                size_t errors_size) {
    // Cleared before anything can fail, so that each way out with an error leaves a null module
    // and a size of 0.
    if (module != nullptr) *module = nullptr;
    if (module_size != nullptr) *module_size = 0;
    return guarded(1, {errors, errors_size, "1:1: error: ", "\n"}, [&] {
        if (missing(source, size)) {
            write_error(errors, errors_size, "1:1: error: no source: a null pointer with a size\n");
            return 1;
        }
        const zef::CompiledSong compiled = zef::compile_song(std::string_view(source == nullptr ? "" : source, size));
        if (!compiled.ok()) {
            std::string text;
            for (const zef::SourceError& e : compiled.errors) {
                text += std::to_string(e.line) + ":" + std::to_string(e.column) + ": error: " +
                        with_short_quotes(e.message) + "\n";
            }
            write_error(errors, errors_size, text);
            // The full number of errors, even where the buffer was too small for all their lines.
            return static_cast<int>(compiled.errors.size());
        }
        void* out = std::malloc(compiled.image.size());
        if (out == nullptr) {
            write_error(errors, errors_size, "1:1: error: out of memory\n");
            return 1;
        }
        std::memcpy(out, compiled.image.data(), compiled.image.size());
        // A caller who passes no place for the module wants only the check or the size; the copy
        // is then freed here, as nobody else could do it. Otherwise it is the caller's, to release
        // with zef_free.
        if (module != nullptr) *module = out;
        else std::free(out);
        if (module_size != nullptr) *module_size = compiled.image.size();
        // Empties the buffer, so that text from an earlier call is not taken for an error of this
        // one.
        write_error(errors, errors_size, "");
        return 0;
    });
}

char* zef_source_names(const char* source, size_t size) {
    return guarded<char*>(nullptr, [&]() -> char* {
        if (missing(source, size)) return nullptr;
        const zef::CompiledSong compiled = zef::compile_song(std::string_view(source == nullptr ? "" : source, size));
        if (!compiled.ok()) return nullptr;
        std::string text;
        // One name to a line, the channels in their order and the song last: channels "lead" and
        // "bass" in a song "tune" give "lead\nbass\ntune\n". A reader takes the last line as the
        // song's name.
        for (const std::string& name : compiled.channel_names) text += name + "\n";
        text += compiled.song_name + "\n";
        return copy_out(text);
    });
}

char* zef_decompile(const void* data, size_t size, const char* song_name, char* error, size_t error_size) {
    return report(data, size, song_name, error, error_size, [](const zef::ModuleLayout& layout, const std::string& name) {
        return zef::decompile_module(zef::describe_module(layout), name);
    });
}

char* zef_graph_dot(const void* data, size_t size, const char* name, char* error, size_t error_size) {
    return report(data, size, name, error, error_size,
                  [](const zef::ModuleLayout& layout, const std::string& title) { return zef::graph_dot(layout, title); });
}

char* zef_info_json(const void* data, size_t size, const char* name, char* error, size_t error_size) {
    return report(data, size, name, error, error_size, zef::info_json);
}

// The counterpart of the malloc calls in copy_out, zef_compile and zef_export_midi; null is
// accepted. A zef_song comes from new and goes to zef_song_close instead.
void zef_free(void* memory) { std::free(memory); }

int zef_check(const void* data, size_t size, char* error, size_t error_size) {
    if (refused(data, size, error, error_size)) return -1;
    try {
        zef::ModuleLayout layout;
        zef::LoadError load_error;
        if (!zef::parse_module(bytes_of(data, size), layout, load_error)) {
            write_error(error, error_size, zef::describe(load_error));
            return -1;
        }
        return 0;
    } catch (const std::exception&) {
        write_error(error, error_size, "out of memory");
        return -1;
    }
}

char* zef_info_text(const void* data, size_t size, const char* name, char* error, size_t error_size) {
    // Asked ahead of report, which would turn down the same input with the general NO_DATA
    // message; this one names the size.
    if (refused(data, size, error, error_size)) return nullptr;
    try {
        return report(data, size, name, error, error_size, zef::info_text);
    } catch (const std::exception&) {
        write_error(error, error_size, "out of memory");
        return nullptr;
    }
}

char* zef_graph_dot_named(const void* data, size_t size, const char* name, const char* names, char* error,
                          size_t error_size) {
    if (refused(data, size, error, error_size)) return nullptr;
    // Splitting the names allocates outside the guarded body of report, so it needs a try of its
    // own.
    try {
        const std::vector<std::string> channel_names = lines_of(names);
        return report(data, size, name, error, error_size,
                      [&](const zef::ModuleLayout& layout, const std::string& title) {
                          return zef::graph_dot(layout, title, channel_names);
                      });
    } catch (const std::exception&) {
        write_error(error, error_size, "out of memory");
        return nullptr;
    }
}

int zef_song_channel_has_device(const zef_song* song, int channel) {
    if (song == nullptr || channel < 0 || channel >= song->session->channels()) return -1;
    return zef::has_device(song->session->layout().types[channel]) ? 1 : 0;
}

int zef_render_rows(const void* data, size_t size, const unsigned char* muted, size_t muted_count, int end_row,
                    int threads, zef_row_function row, zef_channel_function channel, void* user, char* error,
                    size_t error_size) {
    if (refused(data, size, error, error_size)) return -1;
    if (muted == nullptr && muted_count > 0) {
        write_error(error, error_size, "no mutes (NULL) for " + std::to_string(muted_count) + " channels");
        return -1;
    }
    // An end_row of -1 passes and reaches render_rows unchanged; only values below it are refused.
    if (row == nullptr || end_row < -1 || threads < 0) {
        write_error(error, error_size, row == nullptr ? "no row function" : "a row or thread count below 0");
        return -1;
    }
    try {
        zef::LoadError load_error;
        std::unique_ptr<zef::Song> song = zef::Song::load(bytes_of(data, size), load_error);
        if (!song) {
            write_error(error, error_size, zef::describe(load_error));
            return -1;
        }
        const int channels = song->layout().channel_count;
        // Stops at the shorter of the two counts: flags beyond the song's channels are ignored,
        // and channels beyond the flags are left as loaded. With 4 channels and 2 flags, only
        // channels 0 and 1 are looked at.
        for (size_t ch = 0; ch < muted_count && ch < static_cast<size_t>(channels); ++ch) {
            if (muted[ch] != 0) song->set_muted(static_cast<int>(ch), true);
        }
        CallbackSink sink(row, channel, user);
        // Without a channel function the tap stays unset, because channel_rendered would call the
        // null pointer.
        if (channel != nullptr) song->set_tap(&sink);
        const int workers = threads == 0 ? zef::default_render_threads() : std::min(threads, ZEF_MAX_THREADS);
        zef::render_rows(*song, sink, nullptr, end_row, workers);
        // 1 when the row function asked to stop, also if it did so at the last row; 0 when it did
        // not.
        return sink.stopped() ? 1 : 0;
    } catch (const std::bad_alloc&) {
        write_error(error, error_size, "out of memory");
        return -1;
    } catch (const std::exception& e) {
        write_error(error, error_size, e.what());
        return -1;
    }
}

int zef_song_snapshot_interval(const zef_song* song) {
    return guarded(-1, [&] { return song->session->snapshot_interval(); });
}

// --- Players (the rest in api/player.cc) -----------------------------------

int zef_song_bars(const zef_song* song, int* first_rows, int count) {
    if (song == nullptr) return -1;
    const zef::ModuleLayout& layout = song->session->layout();
    const int rows = song->session->rows();
    // The rows per beat in force, followed row by row along the master track.
    int rows_per_beat = layout.rows_per_beat;
    int bars = 0;
    // The row at which the next bar starts. It is set once, at the start of each bar, so a change
    // of rows per beat inside a bar counts from the next bar on.
    int next = 0;
    // The second condition lets a song of no rows through once, so that it still has one bar, at
    // row 0.
    for (int row = 0; row < rows || bars == 0; ++row) {
        if (layout.has_master_track && row < layout.master.length &&
            layout.master.rows_per_beat[row] != zef::NO_CHANGE) {
            rows_per_beat = layout.master.rows_per_beat[row];
        }
        if (row == next) {
            // Counting goes on when the array is full or null, so a caller can ask for the number
            // first and then call again with enough room.
            if (first_rows != nullptr && bars < count) first_rows[bars] = row;
            ++bars;
            // Four beats to a bar. With 4 rows per beat, bars start at 0, 16 and 32; a change to 3
            // at row 20 leaves the start at 32 and puts the next at 44. The lower bound of 1 keeps
            // next ahead of row, which would otherwise never meet it again.
            next = row + 4 * std::max(rows_per_beat, 1);
        }
        if (row >= rows) break;
    }
    return bars;
}

// MIDI import.
char* zef_import_midi(const void* data, size_t size, const char* template_source, size_t template_size,
                      char** report, char* error, size_t error_size) {
    return zef_import_midi_as(data, size, template_source, template_size, 0, nullptr, nullptr, nullptr, report, error,
                              error_size);
}

char* zef_import_midi_as(const void* data, size_t size, const char* template_source, size_t template_size,
                         int rows_per_beat, const char* map, const char* song_name, const char* file_name,
                         char** report, char* error, size_t error_size) {
    if (report != nullptr) *report = nullptr;
    return guarded<char*>(nullptr, {error, error_size}, [&]() -> char* {
        if (missing(data, size) || missing(template_source, template_size)) {
            write_error(error, error_size, NO_DATA);
            return nullptr;
        }
        if (rows_per_beat < 0 || rows_per_beat > ZEF_IMPORT_MAX_ROWS_PER_BEAT) {
            write_error(error, error_size, "rows per beat outside 0 to " + std::to_string(ZEF_IMPORT_MAX_ROWS_PER_BEAT));
            return nullptr;
        }
        zef::midi::ImportOptions options;
        options.rows_per_beat = rows_per_beat;
        // A null name leaves the default that ImportOptions brings.
        if (song_name != nullptr) options.song_name = song_name;
        if (file_name != nullptr) options.file_name = file_name;
        // "TRACK=CHANNEL,...": pairs apart at the commas, each at its first '='.
        for (const std::string& item : lines_of(map == nullptr ? "" : map, ',')) {
            const size_t equals = item.find('=');
            // Refuses an item without '=', with nothing before it or with nothing after it, and so
            // also the empty item of two commas in a row. A comma at the very end is accepted, as
            // lines_of adds no piece for it. "2=a=b" gives the pair "2" and "a=b".
            if (equals == std::string::npos || equals == 0 || equals + 1 == item.size()) {
                write_error(error, error_size, "the map takes TRACK=CHANNEL,...; not '" + item + "'");
                return nullptr;
            }
            options.map.push_back({item.substr(0, equals), item.substr(equals + 1)});
        }
        const std::string_view tpl =
            template_source == nullptr ? std::string_view() : std::string_view(template_source, template_size);
        const zef::midi::ImportResult result = zef::midi::import_midi(bytes_of(data, size), tpl, options);
        if (!result.ok) {
            write_error(error, error_size, result.error);
            return nullptr;
        }
        char* source = copy_out(result.source);
        // Only once the source has been copied, so that a failed import leaves no report to
        // release. If this copy fails, the source is still returned and the report stays null.
        // Both are released with zef_free.
        if (source != nullptr && report != nullptr) *report = copy_out(result.report);
        return source;
    });
}

void* zef_export_midi(const void* data, size_t size, const char* names, const char* song_name, size_t* midi_size,
                      int* out_of_range, char* error, size_t error_size) {
    if (midi_size != nullptr) *midi_size = 0;
    if (out_of_range != nullptr) *out_of_range = 0;
    return guarded<void*>(nullptr, {error, error_size}, [&]() -> void* {
        zef::ModuleLayout layout;
        if (!parsed(data, size, layout, error, error_size)) return nullptr;
        zef::midi::ExportSummary summary;
        const std::vector<uint8_t> bytes = zef::midi::export_midi(
            zef::describe_module(layout), lines_of(names), song_name == nullptr ? "song" : song_name, &summary);
        // At least one byte, because malloc(0) may return null, which would be taken for a lack of
        // memory on the next line.
        void* out = std::malloc(std::max<size_t>(bytes.size(), 1));
        // Thrown to reach guarded, which writes the message and returns null.
        if (out == nullptr) throw std::bad_alloc();
        std::memcpy(out, bytes.data(), bytes.size());
        if (midi_size != nullptr) *midi_size = bytes.size();
        if (out_of_range != nullptr) *out_of_range = summary.out_of_range;
        return out;
    });
}

}  // extern "C"
