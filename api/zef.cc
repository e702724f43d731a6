// The C interface over Session and the song language.
#include "zef/zef.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>

#include "api/session.h"
#include "report/module_report.h"
#include "format/master_clock.h"
#include "format/module_format.h"
#include "format/module_writer.h"
#include "language/song_decompiler.h"
#include "language/song_source.h"

struct zef_song {
    std::unique_ptr<zef::Session> session;
};

namespace {

void write_error(char* error, size_t error_size, const std::string& text) {
    if (error == nullptr || error_size == 0) return;
    const size_t n = std::min(text.size(), error_size - 1);
    std::memcpy(error, text.data(), n);
    error[n] = '\0';
}

// A copy of `text` in memory that zef_free releases; NULL when there is none.
char* copy_out(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out == nullptr) return nullptr;
    std::memcpy(out, text.data(), text.size() + 1);
    return out;
}

std::span<const uint8_t> bytes_of(const void* data, size_t size) {
    if (data == nullptr) return {};
    return {static_cast<const uint8_t*>(data), size};
}

template <class Report>
char* report(const void* data, size_t size, const char* name, char* error, size_t error_size, Report make) {
    zef::ModuleLayout layout;
    zef::LoadError load_error;
    if (!zef::parse_module(bytes_of(data, size), layout, load_error)) {
        write_error(error, error_size, zef::describe(load_error));
        return nullptr;
    }
    return copy_out(make(layout, std::string(name == nullptr ? "song" : name)));
}

}  // namespace

extern "C" {

const char* zef_version(void) { return ZEF_VERSION; }

zef_song* zef_song_open(const void* data, size_t size, char* error, size_t error_size) {
    try {
        zef::LoadError load_error;
        std::unique_ptr<zef::Session> session = zef::Session::open(bytes_of(data, size), load_error);
        if (!session) {
            write_error(error, error_size, zef::describe(load_error));
            return nullptr;
        }
        return new zef_song{std::move(session)};
    } catch (const std::bad_alloc&) {
        write_error(error, error_size, "out of memory");
        return nullptr;
    }
}

void zef_song_close(zef_song* song) { delete song; }

int zef_song_channels(const zef_song* song) { return song->session->channels(); }
int zef_song_rows(const zef_song* song) { return song->session->rows(); }
long long zef_song_frames(const zef_song* song) { return static_cast<long long>(song->session->frames()); }

size_t zef_song_render_f32(zef_song* song, float* interleaved, size_t frames) {
    return song->session->render_f32(interleaved, frames);
}

size_t zef_song_render_s16(zef_song* song, int16_t* interleaved, size_t frames) {
    return song->session->render_s16(interleaved, frames);
}

int zef_song_seek_row(zef_song* song, int row) { return song->session->seek_row(row) ? 0 : -1; }
int zef_song_row(const zef_song* song) { return song->session->row(); }
long long zef_song_frame(const zef_song* song) { return static_cast<long long>(song->session->frame()); }

long long zef_song_row_frame(const zef_song* song, int row) {
    if (row < 0 || row > song->session->rows()) return -1;
    return static_cast<long long>(zef::frames_in_rows(song->session->layout(), 0, row));
}

// The facts of every row in one walk of the master clock, so that a caller
// need not ask zef_song_row_frame and zef_song_tempo row by row (each walks
// from row 0).
int zef_song_row_facts(const zef_song* song, double* row_frames, unsigned char* rows_per_beat) {
    if (song == nullptr) return -1;
    const zef::ModuleLayout& layout = song->session->layout();
    const int rows = song->session->rows();
    zef::MasterClock clock(layout);
    uint64_t frame = 0;
    for (int r = 0; r < rows; ++r) {
        if (row_frames != nullptr) row_frames[r] = static_cast<double>(frame);
        clock.advance(layout);
        if (rows_per_beat != nullptr) rows_per_beat[r] = static_cast<unsigned char>(clock.rows_per_beat());
        frame += static_cast<uint64_t>(clock.frames_per_row());
    }
    if (row_frames != nullptr) row_frames[rows] = static_cast<double>(frame);
    return rows;
}

int zef_song_set_muted(zef_song* song, int channel, int muted) {
    return song->session->set_muted(channel, muted != 0) ? 0 : -1;
}

int zef_song_set_soloed(zef_song* song, int channel, int soloed) {
    return song->session->set_soloed(channel, soloed != 0) ? 0 : -1;
}

int zef_song_muted(const zef_song* song, int channel) {
    if (channel < 0 || channel >= song->session->channels()) return -1;
    return song->session->heard_muted(channel) ? 1 : 0;
}

int zef_song_set_threads(zef_song* song, int threads) {
    if (threads < 1) return -1;
    song->session->set_threads(threads);
    return 0;
}

const char* zef_song_channel_kind(const zef_song* song, int channel) {
    if (channel < 0 || channel >= song->session->channels()) return nullptr;
    return zef::channel_type_name(song->session->layout().types[channel]);
}

int zef_song_channel_is_generator(const zef_song* song, int channel) {
    if (channel < 0 || channel >= song->session->channels()) return -1;
    return zef::is_generator(song->session->layout().types[channel]) ? 1 : 0;
}

int zef_song_tempo(const zef_song* song, int row, int* bpm, int* rows_per_beat) {
    const zef::ModuleLayout& layout = song->session->layout();
    if (row < 0 || row >= song->session->rows()) return -1;
    int b = layout.bpm;
    int r = layout.rows_per_beat;
    if (layout.has_master_track) {
        const int last = std::min<int>(row, layout.master.length - 1);
        for (int k = 0; k <= last; ++k) {
            if (layout.master.bpm[k] != zef::NO_CHANGE) b = layout.master.bpm[k];
            if (layout.master.rows_per_beat[k] != zef::NO_CHANGE) r = layout.master.rows_per_beat[k];
        }
    }
    if (bpm != nullptr) *bpm = b;
    if (rows_per_beat != nullptr) *rows_per_beat = r;
    return 0;
}

int zef_song_levels(zef_song* song, float* peaks, int count) {
    std::vector<float> levels;
    song->session->take_levels(levels);
    const int n = std::min(count, static_cast<int>(levels.size()));
    for (int i = 0; i < n; ++i) peaks[i] = levels[i];
    return std::max(n, 0);
}

int zef_song_replace(zef_song* song, const void* data, size_t size, char* error, size_t error_size) {
    try {
        zef::LoadError load_error;
        if (!song->session->replace(bytes_of(data, size), load_error)) {
            write_error(error, error_size, zef::describe(load_error));
            return -1;
        }
        return 0;
    } catch (const std::bad_alloc&) {
        write_error(error, error_size, "out of memory");
        return -1;
    }
}

zef_song* zef_song_successor(const zef_song* song, const void* data, size_t size, char* error, size_t error_size) {
    try {
        zef::LoadError load_error;
        std::unique_ptr<zef::Session> next = song->session->successor(bytes_of(data, size), load_error);
        if (!next) {
            write_error(error, error_size, zef::describe(load_error));
            return nullptr;
        }
        return new zef_song{std::move(next)};
    } catch (const std::bad_alloc&) {
        write_error(error, error_size, "out of memory");
        return nullptr;
    }
}

int zef_song_first_changed_row(const zef_song* successor) { return successor->session->first_changed(); }

int zef_song_converged_row(const zef_song* song) { return song->session->converged_row(); }

int zef_song_replace_rows(const zef_song* song, const void* data, size_t size, char* error, size_t error_size) {
    zef::LoadError load_error;
    const int32_t rows = song->session->replace_cost(bytes_of(data, size), load_error);
    if (rows < 0) write_error(error, error_size, zef::describe(load_error));
    return rows;
}

int zef_compile(const char* source, size_t size, void** module, size_t* module_size, char* errors,
                size_t errors_size) {
    if (module != nullptr) *module = nullptr;
    if (module_size != nullptr) *module_size = 0;
    const zef::CompiledSong compiled = zef::compile_song(std::string_view(source == nullptr ? "" : source, size));
    if (!compiled.ok()) {
        std::string text;
        for (const zef::SourceError& e : compiled.errors) {
            text += std::to_string(e.line) + ":" + std::to_string(e.column) + ": error: " + e.message + "\n";
        }
        write_error(errors, errors_size, text);
        return static_cast<int>(compiled.errors.size());
    }
    void* out = std::malloc(compiled.image.size());
    if (out == nullptr) {
        write_error(errors, errors_size, "1:1: error: out of memory\n");
        return 1;
    }
    std::memcpy(out, compiled.image.data(), compiled.image.size());
    if (module != nullptr) *module = out;
    else std::free(out);
    if (module_size != nullptr) *module_size = compiled.image.size();
    write_error(errors, errors_size, "");
    return 0;
}

char* zef_source_names(const char* source, size_t size) {
    const zef::CompiledSong compiled = zef::compile_song(std::string_view(source == nullptr ? "" : source, size));
    if (!compiled.ok()) return nullptr;
    std::string text;
    for (const std::string& name : compiled.channel_names) text += name + "\n";
    text += compiled.song_name + "\n";
    return copy_out(text);
}

char* zef_decompile(const void* data, size_t size, const char* song_name, char* error, size_t error_size) {
    zef::ModuleLayout layout;
    zef::LoadError load_error;
    if (!zef::parse_module(bytes_of(data, size), layout, load_error)) {
        write_error(error, error_size, zef::describe(load_error));
        return nullptr;
    }
    return copy_out(zef::decompile_module(zef::describe_module(layout), song_name == nullptr ? "song" : song_name));
}

char* zef_graph_dot(const void* data, size_t size, const char* name, char* error, size_t error_size) {
    return report(data, size, name, error, error_size, zef::graph_dot);
}

char* zef_info_json(const void* data, size_t size, const char* name, char* error, size_t error_size) {
    return report(data, size, name, error, error_size, zef::info_json);
}

void zef_free(void* memory) { std::free(memory); }

int zef_song_snapshot_interval(const zef_song* song) { return song->session->snapshot_interval(); }

}  // extern "C"
