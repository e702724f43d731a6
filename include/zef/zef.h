/* zef: a small modular synthesizer, rendered offline.
 *
 * The engine's public interface, with a stable C ABI. A zef_song is a loaded
 * module that renders frames on demand: 44,100 frames per second, each a
 * left and a right sample, interleaved. Functions that return a count or a
 * status never fail silently: -1 (or NULL) says the call did nothing.
 *
 * A song object is used from one thread at a time; different songs are
 * independent. Strings returned as `char*` are the caller's to zef_free. */
#ifndef ZEF_ZEF_H
#define ZEF_ZEF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZEF_SAMPLE_RATE 44100

typedef struct zef_song zef_song;

/* "0.1.0": the library's version. */
const char* zef_version(void);

/* Validates and loads a module image; the bytes are copied. On failure
   returns NULL and writes the loader's message (with its byte offset) into
   error, cut to error_size bytes with the terminating zero. */
zef_song* zef_song_open(const void* data, size_t size, char* error, size_t error_size);
void zef_song_close(zef_song* song);

int zef_song_channels(const zef_song* song);
int zef_song_rows(const zef_song* song);
long long zef_song_frames(const zef_song* song); /* frames of the whole render */

/* Render the next frames, any count (not tied to rows); returns the frames
   written, fewer only at the end of the song. Float samples are exactly
   those of `zef render --format f32`; s16 samples exactly those of the
   standalone program. */
size_t zef_song_render_f32(zef_song* song, float* interleaved, size_t frames);
size_t zef_song_render_s16(zef_song* song, int16_t* interleaved, size_t frames);

/* The next render starts at that row (0 .. rows; rows is the end), every
   device in the state it has there. Snapshots of the song's state kept along
   the song make this quick. 0 on success, -1 for a row outside the song. */
int zef_song_seek_row(zef_song* song, int row);
int zef_song_row(const zef_song* song);          /* row of the next frame */
long long zef_song_frame(const zef_song* song);  /* the next frame */
long long zef_song_row_frame(const zef_song* song, int row); /* first frame of a row, -1 outside */

/* As `zef render --mute` and `--solo`, from the next row that renders: a
   muted channel still renders but sends nothing on; while any generator is
   soloed, every other generator is muted. 0 on success, -1 for a channel
   outside the module (or, for solo, one that is not a generator). */
int zef_song_set_muted(zef_song* song, int channel, int muted);
int zef_song_set_soloed(zef_song* song, int channel, int soloed);
int zef_song_muted(const zef_song* song, int channel); /* as the mix applies it now: 1, 0, or -1 */

/* Threads for seeking and swapping (1 by default); the output is the same
   for every count. 0 on success, -1 for fewer than 1. */
int zef_song_set_threads(zef_song* song, int threads);

/* "poly-synth", "reverb", "master-track", ...; NULL outside the module. */
const char* zef_song_channel_kind(const zef_song* song, int channel);
/* 1 for drum, mono and poly synths, 0 for other channels, -1 outside. */
int zef_song_channel_is_generator(const zef_song* song, int channel);
/* Tempo in force at a row: beats per minute and rows per beat; 0 / -1. */
int zef_song_tempo(const zef_song* song, int row, int* bpm, int* rows_per_beat);
/* Every row at once, in one walk: row_frames[r] = zef_song_row_frame(song, r)
   for r in 0 .. rows (rows + 1 values), rows_per_beat[r] the rows per beat
   of zef_song_tempo at row r (rows values); either may be NULL. Returns rows,
   -1 for a NULL song. */
int zef_song_row_facts(const zef_song* song, double* row_frames, unsigned char* rows_per_beat);

/* The highest absolute sample of each channel (channel 0: the mix before
   master volume) over the rows rendered since the last call, for meters;
   writes min(count, channels) values and returns how many. */
int zef_song_levels(zef_song* song, float* peaks, int count);

/* Switches to another module at the present frame: from it on, the output is
   the new song's with every device in the state the new song has there.
   Snapshots before the first row that differs are reused, so an edit of
   pattern rows renders again only from that row. On failure returns -1 and
   fills error; the old song plays on. */
int zef_song_replace(zef_song* song, const void* data, size_t size, char* error, size_t error_size);

/* zef_song_replace in two steps, for a player that must not stall. On the
   thread that owns song (quick): an edited module loaded with the snapshots
   of song that hold for it, the live state among them when the edit lies
   ahead of the present row. The successor is independent of song: seek it
   to a row a little ahead on another thread (zef_song_seek_row) while song
   plays on, then play song up to the first frame of that row
   (zef_song_row_frame) and the successor from there. NULL and error filled
   for an invalid module. */
zef_song* zef_song_successor(const zef_song* song, const void* data, size_t size, char* error,
                             size_t error_size);
/* For a successor: the first row at which it can sound different from the
   song it came from (its row count when nothing differs). */
int zef_song_first_changed_row(const zef_song* successor);

/* Song source (text) to a module image. On success returns 0 and the module
   in *module (zef_free it). Otherwise returns the number of errors (at most
   20) and writes them into errors, one a line: "LINE:COLUMN: error: TEXT". */
int zef_compile(const char* source, size_t size, void** module, size_t* module_size, char* errors,
                size_t errors_size);
/* The channel names of a song source that compiles, one a line in channel
   order, then the song's name as the last line; NULL when it does not. */
char* zef_source_names(const char* source, size_t size);
/* A module back to song source that compiles to the same bytes; NULL and
   error filled for an invalid module. */
char* zef_decompile(const void* data, size_t size, const char* song_name, char* error, size_t error_size);
/* The channel graph as Graphviz DOT, as `zef graph` writes it, and the
   report of `zef info --json`; `name` is the module's name in them. NULL and
   error filled for an invalid module. */
char* zef_graph_dot(const void* data, size_t size, const char* name, char* error, size_t error_size);
char* zef_info_json(const void* data, size_t size, const char* name, char* error, size_t error_size);

void zef_free(void* memory);

/* --- For programs that write the files themselves (the web page) --------- */

/* The 44-byte header that the standalone program writes before `frames`
   frames of 16-bit samples: with it and zef_song_render_s16, a WAV byte for
   byte the standalone program's. Returns 44, or -1 (nothing written) for a
   count whose samples a WAV cannot hold. */
int zef_wav_header_s16(long long frames, uint8_t* header, size_t header_size);

/* The rows between the snapshots a song keeps (a multiple of 16): they are
   kept at the multiples of it that it renders, so a seek to one of them
   renders nothing. A player that brings a successor up to the present row a
   few rows at a time starts from the last multiple at or before the first
   changed row. */
int zef_song_snapshot_interval(const zef_song* song);

/* --- Playback ------------------------------------------------------------ */

/* The rows that zef_song_replace with this module would render again now,
   before it returns: 0 for an edit after the rows played so far, up to the
   present row when the channels or routes differ. A player switches at
   once when this is small, and seeks a zef_song_successor ahead on another
   thread when it is not. -1 (and error filled) for an invalid module. */
int zef_song_replace_rows(const zef_song* song, const void* data, size_t size, char* error, size_t error_size);

/* --- Swaps that meet the old song again ---------------------------------- */

/* For a successor (or a song swapped by zef_song_replace): the row at which
   its state was found equal to the old song's, after the rows the edit
   changed, so that it went on from the old song's states instead of
   rendering on; -1 until then, and for an edit whose effect never dies
   away. zef_song_replace_rows counts the rows as if it never does. */
int zef_song_converged_row(const zef_song* song);

#ifdef __cplusplus
}
#endif

#endif /* ZEF_ZEF_H */
