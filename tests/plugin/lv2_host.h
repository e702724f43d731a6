// A small LV2 host on lilv: instantiates a plugin with the features it
// needs (URID map, options, a worker run between blocks), restores its
// state, and runs it along a transport sent as time:Position events.
#pragma once

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <map>
#include <string>
#include <vector>

namespace zef_plugin_test {

// Finds a plugin in one bundle, instantiates it with every port connected to a buffer of this
// object, and runs it one block at a time on the calling thread. `run()` writes the events, lets
// the plugin process, collects the audio and then carries out the jobs the plugin scheduled, so a
// job's effect is heard in a later block at the earliest. URIs become numbers through `map()`,
// which the plugin, the event forge and the state callbacks share. Check `ok()` before using the
// state or running a block. The plugin keeps pointers into this object, so it must stay where it
// is.
class Lv2Host {
public:
    // The size of the audio buffers and the limit told to the plugin; `run()` must not be given
    // more frames.
    static constexpr uint32_t MAX_BLOCK = 4096;

    Lv2Host(const std::string& bundle, const std::string& uri) {
        world_ = lilv_world_new();
        // The slash at the end matters: lilv takes a bundle URI as a directory, and the files in
        // it are resolved relative to that.
        LilvNode* bundle_uri = lilv_new_file_uri(world_, nullptr, (bundle + "/").c_str());
        lilv_world_load_bundle(world_, bundle_uri);
        lilv_node_free(bundle_uri);
        LilvNode* plugin_uri = lilv_new_uri(world_, uri.c_str());
        plugin_ = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), plugin_uri);
        lilv_node_free(plugin_uri);
        if (plugin_ == nullptr) return;

        // The handle is this object, which the static callbacks cast back. Both structs are
        // members because the plugin may call through them for as long as it lives.
        map_ = {this, map_uri};
        schedule_ = {this, schedule_work};
        max_block_ = MAX_BLOCK;
        min_block_ = 1;
        rate_ = 44100.0f;
        const LV2_URID int_type = map(LV2_ATOM__Int);
        // The values are passed by address, so they are members too. The zeroed entry marks the
        // end of the list.
        options_ = {
            {LV2_OPTIONS_INSTANCE, 0, map(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t), int_type, &max_block_},
            {LV2_OPTIONS_INSTANCE, 0, map(LV2_BUF_SIZE__minBlockLength), sizeof(int32_t), int_type, &min_block_},
            {LV2_OPTIONS_INSTANCE, 0, map(LV2_BUF_SIZE__nominalBlockLength), sizeof(int32_t), int_type, &max_block_},
            {LV2_OPTIONS_INSTANCE, 0, map(LV2_PARAMETERS__sampleRate), sizeof(float), map(LV2_ATOM__Float), &rate_},
            {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr},
        };
        map_feature_ = {LV2_URID__map, &map_};
        options_feature_ = {LV2_OPTIONS__options, options_.data()};
        schedule_feature_ = {LV2_WORKER__schedule, &schedule_};
        const LV2_Feature* features[] = {&map_feature_, &options_feature_, &schedule_feature_, nullptr};
        instance_ = lilv_plugin_instantiate(plugin_, 44100.0, features);
        if (instance_ == nullptr) return;
        // Either interface is null if the plugin lacks it, and `ok()` is then false.
        state_ = static_cast<const LV2_State_Interface*>(lilv_instance_get_extension_data(instance_, LV2_STATE__interface));
        worker_ = static_cast<const LV2_Worker_Interface*>(lilv_instance_get_extension_data(instance_, LV2_WORKER__interface));

        // Every control port at its default, the audio and event ports to
        // buffers of the host's.
        const uint32_t ports = lilv_plugin_get_num_ports(plugin_);
        // Sized once, before the loop: ports are connected to the addresses of single elements,
        // which a later resize could move.
        controls_.assign(ports, 0.0f);
        std::vector<float> defaults(ports);
        lilv_plugin_get_port_ranges_float(plugin_, nullptr, nullptr, defaults.data());
        left_.assign(MAX_BLOCK, 0.0f);
        right_.assign(MAX_BLOCK, 0.0f);
        events_in_.assign(8192, 0);
        events_out_.assign(8192, 0);
        for (uint32_t i = 0; i < ports; ++i) {
            const LilvPort* port = lilv_plugin_get_port_by_index(plugin_, i);
            // Ports are told apart by symbol, not by index, so the plugin may reorder them. Any
            // symbol outside the four below is taken as a control and can be set by name.
            const std::string symbol = lilv_node_as_string(lilv_port_get_symbol(plugin_, port));
            if (symbol == "lv2_audio_out_1") {
                lilv_instance_connect_port(instance_, i, left_.data());
            } else if (symbol == "lv2_audio_out_2") {
                lilv_instance_connect_port(instance_, i, right_.data());
            } else if (symbol == "lv2_events_in") {
                lilv_instance_connect_port(instance_, i, events_in_.data());
            } else if (symbol == "lv2_events_out") {
                lilv_instance_connect_port(instance_, i, events_out_.data());
            } else {
                controls_[i] = defaults[i];
                control_ports_[symbol] = i;
                lilv_instance_connect_port(instance_, i, &controls_[i]);
            }
        }
        // Needs `map_` filled in, since the forge looks up the atom types through it at once.
        lv2_atom_forge_init(&forge_, &map_);
        // Only after the loop, when every port has its buffer.
        lilv_instance_activate(instance_);
    }

    ~Lv2Host() {
        // The instance goes before the world, which owns the plugin data it was made from.
        if (instance_ != nullptr) {
            lilv_instance_deactivate(instance_);
            lilv_instance_free(instance_);
        }
        lilv_world_free(world_);
    }

    Lv2Host(const Lv2Host&) = delete;
    Lv2Host& operator=(const Lv2Host&) = delete;

    bool ok() const { return instance_ != nullptr && state_ != nullptr && worker_ != nullptr; }
    const LilvPlugin* plugin() const { return plugin_; }

    // Restores a state of one property, as a host does from a saved project.
    LV2_State_Status restore(const std::string& key, const std::string& value, const char* type = LV2_ATOM__String) {
        // Kept in members because `retrieve` is called back from within `restore` and reads them
        // there.
        restore_key_ = map(key.c_str());
        restore_value_ = value;
        restore_type_ = map(type);
        return state_->restore(lilv_instance_get_handle(instance_), retrieve, this, 0, nullptr);
    }

    // The plugin's saved state: every property it stores, by key.
    std::map<std::string, std::string> save() {
        // Cleared so that a property stored by an earlier save but not by this one does not
        // linger.
        saved_.clear();
        state_->save(lilv_instance_get_handle(instance_), store, this, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, nullptr);
        return saved_;
    }

    // Takes effect at the next `run()`, as the port is connected to this very float. An unknown
    // symbol makes `at` throw.
    void set_control(const std::string& symbol, float value) { controls_[control_ports_.at(symbol)] = value; }

    // One block; `position` >= 0 sends a time:Position of that frame first
    // (hosts send one when the transport starts or jumps), and `file` a
    // patch:Set of the file parameter. Appends the output interleaved.
    void run(uint32_t frames, long long position, bool playing, std::vector<float>& out, const std::string& file = "") {
        // Starts writing from the beginning of the buffer again, so events of the block before are
        // not sent twice.
        lv2_atom_forge_set_buffer(&forge_, events_in_.data(), events_in_.size());
        LV2_Atom_Forge_Frame sequence;
        lv2_atom_forge_sequence_head(&forge_, &sequence, 0);
        // With a negative `position` no event is sent, and `playing` then has no effect: the
        // plugin has to carry on from the last position it was told.
        if (position >= 0) {
            LV2_Atom_Forge_Frame object;
            // Time 0 puts the event at the first frame of the block, so the position applies to
            // the block as a whole.
            lv2_atom_forge_frame_time(&forge_, 0);
            lv2_atom_forge_object(&forge_, &object, 0, map(LV2_TIME__Position));
            lv2_atom_forge_key(&forge_, map(LV2_TIME__frame));
            lv2_atom_forge_long(&forge_, position);
            lv2_atom_forge_key(&forge_, map(LV2_TIME__speed));
            lv2_atom_forge_float(&forge_, playing ? 1.0f : 0.0f);
            lv2_atom_forge_pop(&forge_, &object);
        }
        if (!file.empty()) {
            LV2_Atom_Forge_Frame object;
            lv2_atom_forge_frame_time(&forge_, 0);
            lv2_atom_forge_object(&forge_, &object, 0, map(LV2_PATCH__Set));
            lv2_atom_forge_key(&forge_, map(LV2_PATCH__property));
            lv2_atom_forge_urid(&forge_, map("urn:zef:plugin#file"));
            lv2_atom_forge_key(&forge_, map(LV2_PATCH__value));
            lv2_atom_forge_path(&forge_, file.c_str(), static_cast<uint32_t>(file.size()));
            lv2_atom_forge_pop(&forge_, &object);
        }
        // Closes the sequence after the objects inside it; frames must be popped in the reverse
        // order of their opening.
        lv2_atom_forge_pop(&forge_, &sequence);
        auto* out_sequence = reinterpret_cast<LV2_Atom_Sequence*>(events_out_.data());
        // By LV2 convention an output event port holds, before each run, a Chunk whose size is the
        // room after the header: 8192 - 8 = 8184 bytes. The plugin overwrites this header with its
        // sequence, so it is set again for every block.
        out_sequence->atom.type = map(LV2_ATOM__Chunk);
        out_sequence->atom.size = static_cast<uint32_t>(events_out_.size() - sizeof(LV2_Atom));
        std::fill(left_.begin(), left_.begin() + frames, 1.0f);  // the plugin must write every sample
        std::fill(right_.begin(), right_.begin() + frames, 1.0f);
        lilv_instance_run(instance_, frames);
        for (uint32_t i = 0; i < frames; ++i) {
            out.push_back(left_[i]);
            out.push_back(right_[i]);
        }
        // The worker's jobs, between blocks as a host's worker thread would.
        std::vector<std::vector<uint8_t>> jobs;
        // Swapped out first, so a job that schedules another adds to the emptied `jobs_` and not
        // to the list being walked. The new one waits for the next `run()`.
        jobs.swap(jobs_);
        for (const std::vector<uint8_t>& job : jobs) {
            worker_->work(lilv_instance_get_handle(instance_), respond, this, static_cast<uint32_t>(job.size()),
                          job.data());
        }
    }

    LV2_URID map(const char* uri) {
        // Numbers start at 1 because LV2 reserves 0 for "no URID". The constructor's first URI,
        // the Int type, gets 1 and the next 2; asking for a known URI returns its old number.
        // `uris_` holds each URI at its number minus one.
        auto [at, added] = urids_.emplace(uri, static_cast<LV2_URID>(urids_.size() + 1));
        if (added) uris_.push_back(uri);
        return at->second;
    }

private:
    static LV2_URID map_uri(LV2_URID_Map_Handle handle, const char* uri) { return static_cast<Lv2Host*>(handle)->map(uri); }

    static LV2_Worker_Status schedule_work(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        // Copies the bytes, as the plugin's data need last only for this call while the job runs
        // after the block.
        static_cast<Lv2Host*>(handle)->jobs_.emplace_back(bytes, bytes + size);
        return LV2_WORKER_SUCCESS;
    }
    // Accepts a job's response without passing it on to the plugin.
    static LV2_Worker_Status respond(LV2_Worker_Respond_Handle, uint32_t, const void*) { return LV2_WORKER_SUCCESS; }

    static const void* retrieve(LV2_State_Handle handle, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags) {
        auto* host = static_cast<Lv2Host*>(handle);
        // Null tells the plugin that the state has no such property. Otherwise the pointer
        // returned stays valid until the next `restore()` replaces the value.
        if (key != host->restore_key_) return nullptr;
        // With the terminating zero, as hosts store strings.
        *size = host->restore_value_.size() + 1;
        *type = host->restore_type_;
        *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
        return host->restore_value_.c_str();
    }

    static LV2_State_Status store(LV2_State_Handle handle, uint32_t key, const void* value, size_t size, uint32_t type,
                                  uint32_t) {
        auto* host = static_cast<Lv2Host*>(handle);
        // Only text is expected in the state; another type is refused, so the property will be
        // missing from what `save()` returns.
        if (type != host->map(LV2_ATOM__String) && type != host->map(LV2_ATOM__Path)) return LV2_STATE_ERR_BAD_TYPE;
        std::string text(static_cast<const char*>(value), size);
        // Drops one terminating zero if the plugin counted it in `size`, so the text can be
        // compared directly with what was given to `restore()`.
        if (!text.empty() && text.back() == '\0') text.pop_back();
        // Turns the number back into its URI, so tests look properties up by name.
        host->saved_[host->uris_.at(key - 1)] = text;
        return LV2_STATE_SUCCESS;
    }

    LilvWorld* world_ = nullptr;
    const LilvPlugin* plugin_ = nullptr;
    LilvInstance* instance_ = nullptr;
    const LV2_State_Interface* state_ = nullptr;
    const LV2_Worker_Interface* worker_ = nullptr;
    // The two directions of the URI mapping, filled together in `map()`; entries are not removed,
    // so a number keeps its meaning for the host's life.
    std::map<std::string, LV2_URID> urids_;
    std::vector<std::string> uris_;
    LV2_URID_Map map_{};
    LV2_Worker_Schedule schedule_{};
    int32_t max_block_ = 0, min_block_ = 0;
    float rate_ = 0.0f;
    std::vector<LV2_Options_Option> options_;
    LV2_Feature map_feature_{}, options_feature_{}, schedule_feature_{};
    LV2_Atom_Forge forge_{};
    std::vector<float> controls_, left_, right_;
    std::map<std::string, uint32_t> control_ports_;
    std::vector<uint8_t> events_in_, events_out_;
    // Jobs scheduled by the plugin and not yet run, in order of arrival.
    std::vector<std::vector<uint8_t>> jobs_;
    LV2_URID restore_key_ = 0, restore_type_ = 0;
    std::string restore_value_;
    std::map<std::string, std::string> saved_;
};

}  // namespace zef_plugin_test
