// The VST3 plugin's factory, as a host's scan sees it: one audio module
// class, zef, of the instrument category.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "travesty/factory.h"

namespace {

TEST(Vst3Plugin, FactoryListsTheSynthesizer) {
    void* library = dlopen(ZEF_VST3_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto* module_entry = reinterpret_cast<bool (*)(void*)>(dlsym(library, "ModuleEntry"));
    auto* module_exit = reinterpret_cast<bool (*)()>(dlsym(library, "ModuleExit"));
    auto* get_factory = reinterpret_cast<void* (*)()>(dlsym(library, "GetPluginFactory"));
    ASSERT_TRUE(module_entry != nullptr && module_exit != nullptr && get_factory != nullptr);
    ASSERT_TRUE(module_entry(library));
    auto** factory = static_cast<v3_plugin_factory**>(get_factory());
    ASSERT_NE(factory, nullptr);
    // The processor and its edit controller.
    const int32_t classes = v3_cpp_obj(factory)->num_classes(factory);
    ASSERT_GE(classes, 1);
    bool found = false;
    for (int32_t k = 0; k < classes; ++k) {
        v3_class_info info{};
        ASSERT_EQ(v3_cpp_obj(factory)->get_class_info(factory, k, &info), V3_OK);
        if (std::string(info.category) == "Audio Module Class") {
            EXPECT_STREQ(info.name, "zef");
            found = true;
        }
    }
    EXPECT_TRUE(found);
    v3_cpp_obj_unref(factory);
    EXPECT_TRUE(module_exit());
    dlclose(library);
}

}  // namespace
