// The CLAP entry point: the framework's CLAP plugin with two things of its
// own. Its state is exactly the bytes of a song source or module file (the
// framework frames its states in a format of its own, which this turns to
// and from the song's bytes), and the frame it plays from is the
// transport's song position (the framework takes the steady time, which
// counts samples since activation and does not jump with the transport).
// The channel slots' parameters are named after the channels of the song a
// state loaded, as CLAP lets a plugin rename them (LV2 and VST3 fix names
// before a song is there).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <zef/zef.h>

#include "clap/entry.h"
#include "clap/ext/params.h"
#include "clap/ext/state.h"
#include "clap/plugin-factory.h"
#include "plugin/clap_state.h"
#include "plugin/plugin_layout.h"
#include "plugin/song_player.h"
#include "plugin/song_state.h"

// The framework's entry, renamed when its CLAP source is compiled.
extern "C" const clap_plugin_entry_t zef_dpf_clap_entry;

namespace {

// The host's log (clap/ext/log.h of the CLAP interface, which the framework
// does not bundle).
constexpr char CLAP_EXT_LOG[] = "clap.log";
constexpr int32_t CLAP_LOG_ERROR = 3;
struct clap_host_log_t {
    void(CLAP_ABI* log)(const clap_host_t* host, int32_t severity, const char* message);
};

// The framework's plugin behind ours. `self` comes first and carries the
// framework's plugin_data, so that the framework's extensions, called with
// `self`, find their object.
struct Wrapped {
    clap_plugin_t self;
    const clap_plugin_t* inner;
    const clap_host_t* host;
    double rate = 0.0;
    std::vector<std::string> channel_names;  // of the song a state loaded, master first
};

Wrapped* wrapped(const clap_plugin_t* plugin) { return reinterpret_cast<Wrapped*>(const_cast<clap_plugin_t*>(plugin)); }

void log_error(const Wrapped* w, const std::string& message) {
    const auto* log = static_cast<const clap_host_log_t*>(w->host->get_extension(w->host, CLAP_EXT_LOG));
    if (log != nullptr && log->log != nullptr) log->log(w->host, CLAP_LOG_ERROR, message.c_str());
}

const clap_plugin_state_t* inner_state(const Wrapped* w) {
    return static_cast<const clap_plugin_state_t*>(w->inner->get_extension(w->inner, CLAP_EXT_STATE));
}

// The song's channel names (zef_source_names: one a line, the song's name
// last), master first.
std::vector<std::string> channel_names_of(const std::string& source) {
    std::vector<std::string> names;
    char* text = zef_source_names(source.data(), source.size());
    if (text == nullptr) return names;
    for (const char* at = text; *at != '\0';) {
        const char* end = std::strchr(at, '\n');
        if (end == nullptr) break;
        names.emplace_back(at, end);
        at = end + 1;
    }
    zef_free(text);
    if (!names.empty()) names.pop_back();  // the song's name
    return names;
}

// Streams over memory, for the framework's own save and load.
struct MemoryOut {
    clap_ostream_t stream;
    std::string bytes;
};

int64_t CLAP_ABI memory_write(const clap_ostream_t* stream, const void* buffer, uint64_t size) {
    auto* out = static_cast<MemoryOut*>(stream->ctx);
    out->bytes.append(static_cast<const char*>(buffer), size);
    return static_cast<int64_t>(size);
}

struct MemoryIn {
    clap_istream_t stream;
    const std::string* bytes;
    size_t at;
};

int64_t CLAP_ABI memory_read(const clap_istream_t* stream, void* buffer, uint64_t size) {
    auto* in = static_cast<MemoryIn*>(stream->ctx);
    const size_t n = std::min<size_t>(size, in->bytes->size() - in->at);
    std::memcpy(buffer, in->bytes->data() + in->at, n);
    in->at += n;
    return static_cast<int64_t>(n);
}

bool CLAP_ABI state_save(const clap_plugin_t* plugin, const clap_ostream_t* stream) {
    const Wrapped* w = wrapped(plugin);
    const clap_plugin_state_t* state = inner_state(w);
    MemoryOut out{{nullptr, memory_write}, {}};
    out.stream.ctx = &out;
    if (state == nullptr || !state->save(&w->self, &out.stream)) return false;
    std::string song;
    if (!zef_plugin::song_of_framework_state(out.bytes, song)) return false;
    for (size_t done = 0; done < song.size();) {
        const int64_t n = stream->write(stream, song.data() + done, song.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool CLAP_ABI state_load(const clap_plugin_t* plugin, const clap_istream_t* stream) {
    Wrapped* w = wrapped(plugin);
    std::vector<char> bytes;
    char buffer[65536];
    for (;;) {
        const int64_t n = stream->read(stream, buffer, sizeof buffer);
        if (n < 0) {
            log_error(w, "zef: the host's state stream failed");
            return false;
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    // Checked here, where the host's log is at hand; the plugin builds it
    // again from the framework's state.
    const zef_plugin::SongState song = zef_plugin::read_song_state(bytes.data(), bytes.size(), "song");
    if (!song.ok()) {
        log_error(w, "zef: the state is not a song (the song before plays on): " + song.error);
        return false;
    }
    const std::string framed = zef_plugin::framework_state_of_song(song.source);
    MemoryIn in{{nullptr, memory_read}, &framed, 0};
    in.stream.ctx = &in;
    const clap_plugin_state_t* state = inner_state(w);
    if (state == nullptr || !state->load(&w->self, &in.stream)) return false;
    w->channel_names = channel_names_of(song.source);
    const auto* params = static_cast<const clap_host_params_t*>(w->host->get_extension(w->host, CLAP_EXT_PARAMS));
    if (params != nullptr && params->rescan != nullptr) params->rescan(w->host, CLAP_PARAM_RESCAN_INFO);
    return true;
}

const clap_plugin_state_t STATE = {state_save, state_load};

const clap_plugin_params_t* inner_params(const Wrapped* w) {
    return static_cast<const clap_plugin_params_t*>(w->inner->get_extension(w->inner, CLAP_EXT_PARAMS));
}

uint32_t CLAP_ABI params_count(const clap_plugin_t* plugin) {
    const Wrapped* w = wrapped(plugin);
    return inner_params(w)->count(w->inner);
}

bool CLAP_ABI params_info(const clap_plugin_t* plugin, uint32_t index, clap_param_info_t* info) {
    const Wrapped* w = wrapped(plugin);
    if (!inner_params(w)->get_info(w->inner, index, info)) return false;
    if (index == zef_plugin::PARAMETER_VOLUME || index >= zef_plugin::PARAMETER_COUNT) return true;
    const zef_plugin::ChannelParameter channel = zef_plugin::channel_parameter(index);
    const size_t song_channel = static_cast<size_t>(channel.slot) + 1;
    if (song_channel < w->channel_names.size()) {
        std::snprintf(info->name, sizeof info->name, "%s %s", w->channel_names[song_channel].c_str(),
                      channel.solo ? "solo" : "mute");
    }
    return true;
}

bool CLAP_ABI params_value(const clap_plugin_t* plugin, clap_id id, double* value) {
    const Wrapped* w = wrapped(plugin);
    return inner_params(w)->get_value(w->inner, id, value);
}

bool CLAP_ABI params_to_text(const clap_plugin_t* plugin, clap_id id, double value, char* text, uint32_t size) {
    const Wrapped* w = wrapped(plugin);
    return inner_params(w)->value_to_text(w->inner, id, value, text, size);
}

bool CLAP_ABI params_to_value(const clap_plugin_t* plugin, clap_id id, const char* text, double* value) {
    const Wrapped* w = wrapped(plugin);
    return inner_params(w)->text_to_value(w->inner, id, text, value);
}

void CLAP_ABI params_flush(const clap_plugin_t* plugin, const clap_input_events_t* in, const clap_output_events_t* out) {
    const Wrapped* w = wrapped(plugin);
    inner_params(w)->flush(w->inner, in, out);
}

const clap_plugin_params_t PARAMS = {params_count, params_info, params_value, params_to_text, params_to_value,
                                     params_flush};

bool CLAP_ABI plugin_init(const clap_plugin_t* plugin) { return wrapped(plugin)->inner->init(wrapped(plugin)->inner); }

void CLAP_ABI plugin_destroy(const clap_plugin_t* plugin) {
    Wrapped* w = wrapped(plugin);
    w->inner->destroy(w->inner);
    delete w;
}

bool CLAP_ABI plugin_activate(const clap_plugin_t* plugin, double rate, uint32_t min_frames, uint32_t max_frames) {
    Wrapped* w = wrapped(plugin);
    w->rate = rate;
    const std::string message = zef_plugin::SongPlayer::rate_message(rate);
    if (!message.empty()) log_error(w, message);
    return w->inner->activate(w->inner, rate, min_frames, max_frames);
}

void CLAP_ABI plugin_deactivate(const clap_plugin_t* plugin) { wrapped(plugin)->inner->deactivate(wrapped(plugin)->inner); }

bool CLAP_ABI plugin_start(const clap_plugin_t* plugin) {
    return wrapped(plugin)->inner->start_processing(wrapped(plugin)->inner);
}

void CLAP_ABI plugin_stop(const clap_plugin_t* plugin) { wrapped(plugin)->inner->stop_processing(wrapped(plugin)->inner); }

void CLAP_ABI plugin_reset(const clap_plugin_t* plugin) { wrapped(plugin)->inner->reset(wrapped(plugin)->inner); }

clap_process_status CLAP_ABI plugin_process(const clap_plugin_t* plugin, const clap_process_t* process) {
    const Wrapped* w = wrapped(plugin);
    if (process->transport == nullptr) return w->inner->process(w->inner, process);
    clap_process_t moved = *process;
    moved.steady_time = zef_plugin::transport_frame(*process->transport, w->rate, process->steady_time);
    return w->inner->process(w->inner, &moved);
}

const void* CLAP_ABI plugin_extension(const clap_plugin_t* plugin, const char* id) {
    if (std::strcmp(id, CLAP_EXT_STATE) == 0) return &STATE;
    if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) {
        return inner_params(wrapped(plugin)) != nullptr ? &PARAMS : nullptr;
    }
    return wrapped(plugin)->inner->get_extension(wrapped(plugin)->inner, id);
}

void CLAP_ABI plugin_on_main_thread(const clap_plugin_t* plugin) {
    wrapped(plugin)->inner->on_main_thread(wrapped(plugin)->inner);
}

const clap_plugin_factory_t* inner_factory() {
    return static_cast<const clap_plugin_factory_t*>(zef_dpf_clap_entry.get_factory(CLAP_PLUGIN_FACTORY_ID));
}

uint32_t CLAP_ABI factory_count(const clap_plugin_factory_t*) { return inner_factory()->get_plugin_count(inner_factory()); }

const clap_plugin_descriptor_t* CLAP_ABI factory_descriptor(const clap_plugin_factory_t*, uint32_t index) {
    return inner_factory()->get_plugin_descriptor(inner_factory(), index);
}

const clap_plugin_t* CLAP_ABI factory_create(const clap_plugin_factory_t*, const clap_host_t* host, const char* id) {
    const clap_plugin_t* inner = inner_factory()->create_plugin(inner_factory(), host, id);
    if (inner == nullptr) return nullptr;
    Wrapped* w = new (std::nothrow) Wrapped{*inner, inner, host, 0.0, {}};
    if (w == nullptr) {
        inner->destroy(inner);
        return nullptr;
    }
    w->self.init = plugin_init;
    w->self.destroy = plugin_destroy;
    w->self.activate = plugin_activate;
    w->self.deactivate = plugin_deactivate;
    w->self.start_processing = plugin_start;
    w->self.stop_processing = plugin_stop;
    w->self.reset = plugin_reset;
    w->self.process = plugin_process;
    w->self.get_extension = plugin_extension;
    w->self.on_main_thread = plugin_on_main_thread;
    return &w->self;
}

const clap_plugin_factory_t FACTORY = {factory_count, factory_descriptor, factory_create};

bool CLAP_ABI entry_init(const char* path) { return zef_dpf_clap_entry.init(path); }
void CLAP_ABI entry_deinit() { zef_dpf_clap_entry.deinit(); }

const void* CLAP_ABI entry_factory(const char* id) {
    if (std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0) return &FACTORY;
    return zef_dpf_clap_entry.get_factory(id);
}

}  // namespace

extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry = {CLAP_VERSION, entry_init, entry_deinit, entry_factory};
