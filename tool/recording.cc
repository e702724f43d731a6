// Takes written into the song source.
#include "tool/recording.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>

#include "host/output_file.h"
#include "tool/cli.h"
#include "zef/zef.h"

namespace zef::tool {

namespace {

// The octave is the key divided by 12 and the name its remainder: key 61 gives 5 and 1, so "C#5".
// A key must not be negative, or the remainder would index before the table.
std::string note_text(int key) {
    static constexpr const char* NAMES[] = {"C-", "C#", "D-", "D#", "E-", "F-", "F#", "G-", "G#", "A-", "A#", "B-"};
    return NAMES[key % 12] + std::to_string(key / 12);
}

std::optional<std::string> read_text(const std::string& path, std::string& error) {
    int status = 0;
    auto bytes = read_source_file(path, error, status);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

bool replace_file(const std::string& path, const std::string& text, std::string& error) {
    OutputFile out;
    // The chain stops at the first step that fails, so commit is reached only once the whole text
    // has been written.
    if (!out.open(path) || !out.write(text.data(), text.size()) || !out.commit()) {
        error = out.error();
        out.abandon();
        return false;
    }
    return true;
}

}  // namespace

// Rounds to the closer row, a half going up: at 6000 frames a row, offset 2999 stays on the row
// and 3000 gives the next. Without a tempo (0 or less) the row is returned as it is, which also
// avoids dividing by zero.
int nearest_row(int row, long long offset, int frames_per_row) {
    if (frames_per_row <= 0) return row;
    return row + static_cast<int>((2 * offset + frames_per_row) / (2LL * frames_per_row));
}

// Returns an empty string when there is nothing to write, which write_take reports as an error;
// number is set only otherwise.
std::string source_with_take(const std::string& source, const Take& take, int& number) {
    if (take.notes.empty() || take.song_rows <= 0) return "";
    // The space ending the search text keeps "take_1" from matching "take_10"; the phrase line
    // written below has one there too.
    number = 1;
    while (source.find("phrase take_" + std::to_string(number) + " ") != std::string::npos) ++number;
    // One note a row: the last one played there.
    std::map<int, int> rows;
    for (const TakeNote& n : take.notes) rows[std::clamp(n.row, 0, take.song_rows - 1)] = n.key;
    const int first = rows.begin()->first;
    const int last = rows.rbegin()->first;
    // The last note keeps its full length unless the song ends first: notes at rows 8 and 12 with
    // note_rows 4 give 16 - 8 = 8, but 6 in a song of 14 rows.
    const int length = std::min(last + std::max(take.note_rows, 1), take.song_rows) - first;
    const std::string name = "take_" + std::to_string(number);
    std::string text = source;
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += "\n# " + name + ": recorded in zef play\nphrase " + name + " length=" + std::to_string(length) + "\n";
    static constexpr const char* TRIGGERS[] = {"tone_trigger", "blend_trigger", "noise_trigger"};
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        // Rows in the phrase count from its first note; the track's "at=" puts them back in place.
        const int at = it->first - first;
        if (take.drum_sections != 0) {
            // A hit: its sections' triggers at the level played.
            text += "  " + std::to_string(at) + ":";
            for (int t = 0; t < 3; ++t) {
                // Bit t picks trigger t: sections 5 writes tone_trigger and noise_trigger.
                if ((take.drum_sections >> t) & 1) text += std::string(" ") + TRIGGERS[t] + "=" + std::to_string(take.level);
            }
            text += "\n";
            continue;
        }
        text += "  " + std::to_string(at) + ": " + note_text(it->second) + "\n";
        // Off after its length, unless the next note comes first.
        const auto next = std::next(it);
        const int off = at + take.note_rows;
        // With notes at 8 and 12 and note_rows 2, the first gets an off at 2; the last one's would
        // fall at 6, the phrase's length, and is left out.
        if ((next == rows.end() || next->first - first > off) && off < length) {
            text += "  " + std::to_string(off) + ": off\n";
        }
    }
    text += "end\ntrack " + take.channel + "\n  play " + name + " at=" + std::to_string(first) + "\nend\n";
    return text;
}

bool write_take(const std::string& path, const Take& take, WrittenTake& written, std::string& error) {
    const std::optional<std::string> source = read_text(path, error);
    if (!source) return false;
    int number = 0;
    const std::string text = source_with_take(*source, take, number);
    if (text.empty()) {
        error = "the take has no notes";
        return false;
    }
    void* module = nullptr;
    size_t size = 0;
    char errors[1024] = "";
    // Compiled only as a check, before the file is touched: a take that does not build leaves the
    // source as it was.
    if (zef_compile(text.data(), text.size(), &module, &size, errors, sizeof errors) != 0) {
        std::string first = errors;
        first = first.substr(0, first.find('\n'));
        error = "the take does not build: " + first;
        return false;
    }
    zef_free(module);
    if (!replace_file(path, text, error)) return false;
    written = WrittenTake{path, *source, text, number};
    return true;
}

bool undo_take(const WrittenTake& written, std::string& error) {
    const std::optional<std::string> now = read_text(written.path, error);
    if (!now) return false;
    // Compared whole, since restoring the earlier text would wipe out any edit made after the
    // take.
    if (*now != written.after) {
        error = "the source changed since the take: not undone";
        return false;
    }
    return replace_file(written.path, written.before, error);
}

}  // namespace zef::tool
