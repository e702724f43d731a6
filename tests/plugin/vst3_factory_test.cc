// The VST3 plugin as a host sees it: its factory lists one audio module
// class, zef; the component's state is exactly a song file's bytes.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <string>

#include "tests/plugin/plugin_test_support.h"
#include "travesty/bstream.h"
#include "travesty/component.h"
#include "travesty/factory.h"

namespace {

// An IBStream over memory, as a host's project file gives it.
struct MemoryStream {
    // This must stay the first member: stream() passes the object's own address as a v3_bstream**,
    // so the plugin reads the first word there as the pointer to the method table.
    const void* vtable;
    std::string bytes;
    // Read position, moved by read() alone. Writes append at the end and leave it, so what was
    // written reads back from the start.
    size_t at = 0;

    static MemoryStream* of(void* self) { return static_cast<MemoryStream*>(self); }
    // No other interface is offered. The out pointer is nulled first, so a caller that ignores the
    // result finds no stale address.
    static v3_result V3_API query(void*, const v3_tuid, void** out) {
        *out = nullptr;
        return V3_NO_INTERFACE;
    }
    // The count is fixed because the tests keep their streams on the stack; a release by the
    // plugin must not free them.
    static uint32_t V3_API ref(void*) { return 1; }
    static v3_result V3_API read(void* self, void* buffer, int32_t size, int32_t* done) {
        MemoryStream* s = of(self);
        // At most 1000 bytes go out per call, so the plugin has to loop until it has the whole
        // state. A 2500-byte song arrives as 1000, 1000 and 500, then a read of 0 bytes, still
        // with V3_OK, marks the end.
        const size_t n = std::min<size_t>({static_cast<size_t>(size), s->bytes.size() - s->at, 1000});
        std::memcpy(buffer, s->bytes.data() + s->at, n);
        s->at += n;
        *done = static_cast<int32_t>(n);
        return V3_OK;
    }
    static v3_result V3_API write(void* self, void* buffer, int32_t size, int32_t* done) {
        of(self)->bytes.append(static_cast<const char*>(buffer), static_cast<size_t>(size));
        *done = size;
        return V3_OK;
    }
    // State has to be loaded and saved front to back, since neither the length nor a new position
    // can be had by seeking.
    static v3_result V3_API seek(void*, int64_t, int32_t, int64_t*) { return V3_NOT_IMPLEMENTED; }
    static v3_result V3_API tell(void* self, int64_t* at) {
        *at = static_cast<int64_t>(of(self)->at);
        return V3_OK;
    }
    // The plugin calls through these pointers by position: the three base methods, then the four
    // of the stream, with nothing between them.
    struct Table {
        v3_funknown unknown;
        v3_bstream stream;
    };
    static constexpr Table TABLE = {{query, ref, ref}, {read, write, seek, tell}};

    explicit MemoryStream(std::string text = "") : vtable(&TABLE), bytes(std::move(text)) {}
    v3_bstream** stream() { return reinterpret_cast<v3_bstream**>(this); }
};

// The plugin file loaded, and its factory.
class Vst3Module {
public:
    // Each step that fails returns with factory_ still null, which is what the tests assert on.
    // ModuleEntry has to succeed before the factory is asked for.
    Vst3Module() {
        library_ = dlopen(ZEF_VST3_PATH, RTLD_NOW | RTLD_LOCAL);
        if (library_ == nullptr) return;
        auto* module_entry = reinterpret_cast<bool (*)(void*)>(dlsym(library_, "ModuleEntry"));
        auto* get_factory = reinterpret_cast<void* (*)()>(dlsym(library_, "GetPluginFactory"));
        if (module_entry == nullptr || get_factory == nullptr || !module_entry(library_)) return;
        factory_ = static_cast<v3_plugin_factory**>(get_factory());
    }
    ~Vst3Module() {
        // The order matters: releasing the factory and calling ModuleExit both run code inside the
        // library, so dlclose comes last.
        if (factory_ != nullptr) v3_cpp_obj_unref(factory_);
        if (library_ != nullptr) {
            if (auto* module_exit = reinterpret_cast<bool (*)()>(dlsym(library_, "ModuleExit"))) module_exit();
            dlclose(library_);
        }
    }
    v3_plugin_factory** factory() const { return factory_; }

private:
    void* library_ = nullptr;
    v3_plugin_factory** factory_ = nullptr;
};

TEST(Vst3Plugin, FactoryListsTheSynthesizer) {
    Vst3Module module;
    v3_plugin_factory** factory = module.factory();
    ASSERT_NE(factory, nullptr);
    // The processor and its edit controller.
    const int32_t classes = v3_cpp_obj(factory)->num_classes(factory);
    ASSERT_GE(classes, 1);
    bool found = false;
    for (int32_t k = 0; k < classes; ++k) {
        v3_class_info info{};
        ASSERT_EQ(v3_cpp_obj(factory)->get_class_info(factory, k, &info), V3_OK);
        // Other classes may be listed too, so the search goes by category and not by index.
        if (std::string(info.category) == "Audio Module Class") {
            EXPECT_STREQ(info.name, "zef");
            found = true;
        }
    }
    EXPECT_TRUE(found);
}

TEST(Vst3Plugin, ComponentStateIsExactlyTheSongFilesBytes) {
    Vst3Module module;
    v3_plugin_factory** factory = module.factory();
    ASSERT_NE(factory, nullptr);
    v3_class_info info{};
    for (int32_t k = 0; k < v3_cpp_obj(factory)->num_classes(factory); ++k) {
        ASSERT_EQ(v3_cpp_obj(factory)->get_class_info(factory, k, &info), V3_OK);
        // Stopping here leaves info on the audio class, whose class_id creates the instance below.
        if (std::string(info.category) == "Audio Module Class") break;
    }
    void* instance = nullptr;
    ASSERT_EQ(v3_cpp_obj(factory)->create_instance(factory, info.class_id, v3_component_iid, &instance), V3_OK);
    auto** component = static_cast<v3_component_cpp**>(instance);
    // The component is initialized, with no host context, before its state is touched.
    ASSERT_EQ((*component)->base.initialize(component, nullptr), V3_OK);

    const std::string source = zef_plugin_test::read_bytes(zef_plugin_test::small_song_path());
    MemoryStream in(source);
    EXPECT_EQ((*component)->comp.set_state(component, in.stream()), V3_OK);
    MemoryStream out;
    EXPECT_EQ((*component)->comp.get_state(component, out.stream()), V3_OK);
    EXPECT_EQ(out.bytes, source);
    // An invalid song is refused, and the one before is kept.
    MemoryStream bad("song \"x\"\nbpm fast\n");
    EXPECT_NE((*component)->comp.set_state(component, bad.stream()), V3_OK);
    // A fresh stream, because write() appends: reusing `out` would give the song twice.
    MemoryStream again;
    EXPECT_EQ((*component)->comp.get_state(component, again.stream()), V3_OK);
    EXPECT_EQ(again.bytes, source);

    (*component)->base.terminate(component);
    // The last reference goes after terminate and before `module` leaves scope, while the
    // component's code is still loaded.
    v3_cpp_obj_unref(component);
}

}  // namespace
