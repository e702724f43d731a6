// The song compiler: parse, arrange, and check that the module loads.
#include "language/song_source.h"

#include <optional>

#include "format/module_layout.h"
#include "language/arranger.h"
#include "language/diagnostics.h"
#include "language/parser.h"
#include "language/source_tree.h"

namespace zef {

// Turns song text into a module in stages that share one list of problems: the text is parsed into
// a tree, the tree arranged into a module description, and the description written as an image
// that is then loaded back. A stage runs only when the one before it succeeded. The module, image
// and names are filled in only after the load, so a failed compile leaves them at their defaults
// beside the errors.
CompiledSong compile_song(std::string_view source) {
    CompiledSong result;
    source::Diagnostics diagnostics;
    source::SongSource song;
    if (source.size() > MAX_SONG_SOURCE_BYTES) {
        diagnostics.error({1, 1}, "the source is longer than the " + std::to_string(MAX_SONG_SOURCE_BYTES) +
                                      " bytes the compiler reads");
        result.errors = diagnostics.take();
        return result;
    }
    source::parse_song(source, song, diagnostics);
    if (!diagnostics.any()) {
        std::optional<ModuleDescription> module = source::arrange_song(song, diagnostics);
        if (module) {
            std::vector<uint8_t> image = write_module(*module);
            ModuleLayout layout;
            LoadError load_error;
            // Only the yes or no of this load counts; the layout is dropped when the block ends.
            if (parse_module(image, layout, load_error)) {
                result.module = std::move(*module);
                result.image = std::move(image);
                result.song_name = song.name;
                for (const source::ChannelDecl& channel : song.channels) result.channel_names.push_back(channel.name);
            } else {
                // The checks above should have caught whatever the loader refuses.
                diagnostics.error({1, 1}, "the compiled module does not load: " + zef::describe(load_error));
            }
        }
    }
    result.errors = diagnostics.take();
    return result;
}

// The view becomes a std::string first so that + can join the parts.
std::string format_source_error(std::string_view file, const SourceError& error) {
    return std::string(file) + ":" + std::to_string(error.line) + ":" + std::to_string(error.column) +
           ": error: " + error.message;
}

}  // namespace zef
