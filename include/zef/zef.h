/* zef: a small modular synthesizer, rendered offline.
 *
 * The engine's public interface, with a stable C ABI. A zef_song is a loaded
 * module that renders frames on demand: 44,100 frames per second, each a
 * left and a right sample, interleaved. Functions that return a count or a
 * status never fail silently: -1 (or NULL) says the call did nothing. No
 * function throws or aborts on a failure inside it (out of memory, say): it
 * returns its failure value, with the message in its error buffer if it has
 * one. A NULL pointer with a non-zero size is refused.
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
   for every count. At most 1024: a larger count is taken as 1024, and where
   the system gives fewer threads the song goes on with those it gets (down
   to the calling thread alone). 0 on success, -1 for fewer than 1. */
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

/* --- For tools: checks, reports, and the rows as they render ------------ */

/* The first four bytes of every module: "ZEB" and a zero byte. A reader may
   stop at the first bytes that differ, since the loader refuses them. */
#define ZEF_MODULE_MAGIC "ZEB"

/* Validates a module image without loading its devices: 0, or -1 with the
   loader's message (the field and its byte offset) in error. */
int zef_check(const void* data, size_t size, char* error, size_t error_size);

/* The text report of `zef info`, as zef_info_json gives its JSON. */
char* zef_info_text(const void* data, size_t size, const char* name, char* error, size_t error_size);

/* zef_graph_dot with each node named by its channel's name: `names` holds
   them one a line in channel order, as zef_source_names gives them (lines
   past the last channel are ignored, an empty line keeps the device type).
   NULL names: as zef_graph_dot. */
char* zef_graph_dot_named(const void* data, size_t size, const char* name, const char* names, char* error,
                          size_t error_size);

/* 1 for a channel with a device (every channel but a master track), 0 for
   one without, -1 outside. */
int zef_song_channel_has_device(const zef_song* song, int channel);

/* Receives each row that zef_render_rows renders, in order and one at a
   time: `mix` holds 2 x frames interleaved samples of the mix before master
   volume, `master_volume` (0 to 254, 254 unity) the volume in force for the
   row. A non-zero return stops the render. */
typedef int (*zef_row_function)(void* user, int row, const float* mix, int frames, int master_volume);
/* Receives, during a row, each channel's buffer right after its device
   rendered (2 x frames interleaved samples); not for channels that did not
   render in the row. */
typedef void (*zef_channel_function)(void* user, int channel, const float* buffer, int frames);

/* The highest thread count zef_render_rows takes; more are taken as this. */
#define ZEF_MAX_THREADS 1024

/* Renders the rows 0 .. end_row - 1 of a module (every row for -1) from a
   fresh load, as `zef render` does. The channels whose entry of `muted`
   (muted_count entries, one per channel from 0; NULL for none) is non-zero
   are muted: zef_song_muted of each channel of a song gives them for its
   mutes and solos. The rows render on `threads` threads (0: one per core),
   the output the same for every count; with `channel` not NULL on one
   thread, since it sees the channels in the order they render. Returns 0
   once every row went to `row`, 1 when `row` stopped the render, and -1
   with error filled for an invalid module or argument (or memory that ran
   out). */
int zef_render_rows(const void* data, size_t size, const unsigned char* muted, size_t muted_count, int end_row,
                    int threads, zef_row_function row, zef_channel_function channel, void* user, char* error,
                    size_t error_size);

/* --- What changed, and what it costs (zef diff, zef size) ------------------ */

#define ZEF_DIFF_JSON 1     /* the report as JSON */
#define ZEF_DIFF_NO_SOUND 2 /* compare the songs only, render nothing */

/* What differs between module a and module b: in the song (cells by channel
   and row range, channels, routes, order, master track; `names_a` and
   `names_b` are zef_source_names of their sources, or NULL) and, unless
   ZEF_DIFF_NO_SOUND, in the sound: both rendered from the first row at
   which they can differ, the first and last frame that differ, where they
   are the same again, and the level of the difference by bars. *differs is
   0 when the renders are identical (or, with ZEF_DIFF_NO_SOUND, the songs),
   1 when not. NULL and error filled for an invalid module. */
char* zef_diff(const void* a, size_t a_size, const char* names_a, const void* b, size_t b_size, const char* names_b,
               int flags, int* differs, char* error, size_t error_size);

/* One part of a module image: "header", "channel types", "order", "routes",
   "master track" or "channel" (with its channel, rows and columns). */
typedef struct zef_module_part {
    char name[32];
    int channel; /* -1 outside the channel blocks */
    long long offset;
    long long size;
    int rows;
    int columns;
} zef_module_part;

/* The parts of a module, every byte in one, in image order: writes at most
   `capacity` and returns how many there are; -1 and error filled for an
   invalid module. */
int zef_module_parts(const void* data, size_t size, zef_module_part* parts, int capacity, char* error,
                     size_t error_size);
/* Hints where the format allows a smaller module with the same sound, one a
   line; lines that zef_module_trim applies start with "* ", the others with
   "- ". `names` as for zef_diff. */
char* zef_size_hints(const void* data, size_t size, const char* names, char* error, size_t error_size);
/* The module with every channel's rows after its last change removed (a
   device whose rows are exhausted keeps its values); zef_free it. The
   caller proves it renders the same before keeping it. */
void* zef_module_trim(const void* data, size_t size, size_t* out_size, char* error, size_t error_size);

/* --- Players: one policy for every program that plays -------------------- */

/* Bars of four beats, each as long as the rows per beat in force at its
   first row say: writes the first row of each (the first is row 0) into
   first_rows, at most count of them, and returns how many bars the song
   has; -1 for a NULL song. */
int zef_song_bars(const zef_song* song, int* first_rows, int count);

/* A player plays a song through a range or a loop and takes edits over
   while it plays: an edit that renders few rows again is made ready at once
   on the thread that plays; any other is made ready by zef_player_prepare
   (on another thread, or between blocks on the same one) up to a row a
   little ahead of the play position, while the old song plays on. Either
   way it takes over at the first frame of that row, so that every frame is
   one song's; paused, at the paused frame. Mutes and solos hold across
   edits (they are cleared when the channels change).

   All functions are for the thread that plays, except zef_player_prepare,
   which may run on one other thread at the same time. */
typedef struct zef_player zef_player;

/* Takes the song (it is closed with the player, or when an edit takes
   over). NULL for a NULL song. */
zef_player* zef_player_open(zef_song* song);
void zef_player_close(zef_player* player);

/* The song playing now: for its position, channels and levels. It changes
   when an edit takes over (zef_player_swaps); seek, mute and solo it
   through the player. */
zef_song* zef_player_song(zef_player* player);

/* Where playback ends without the loop: end_row, or the song's end for -1.
   The loop: from first_row up to end_row (-1: the song's end). Both are
   kept as asked and apply to the song playing: they follow its length
   through every edit (a loop with no rows in it is the whole song). With
   the loop on, playback ends after `passes` passes (0: never). 0, or -1
   for rows below -1. */
int zef_player_set_end(zef_player* player, int end_row);
int zef_player_set_loop(zef_player* player, int on, int first_row, int end_row, long long passes);
/* Whether the loop is on; the rows it spans in the song playing now. */
int zef_player_loop(const zef_player* player, int* first_row, int* end_row);
long long zef_player_passes(const zef_player* player); /* passes completed */

/* The next frames: up to the end (or the loop's end, then on from its
   start); a ready edit takes over on the way. The frames written are one
   stretch of one song: fewer than asked where the loop starts again or an
   edit takes over; 0 at the end. */
size_t zef_player_render_s16(zef_player* player, int16_t* interleaved, size_t frames);
size_t zef_player_render_f32(zef_player* player, float* interleaved, size_t frames);

/* From the start of that row (kept inside the song); 0, or -1 for NULL. */
int zef_player_seek_row(zef_player* player, int row);

/* Mutes and solos as zef_song_set_muted and _soloed, kept for the edits to
   come; as set: 1, 0, or -1 outside the song. */
int zef_player_set_muted(zef_player* player, int channel, int muted);
int zef_player_set_soloed(zef_player* player, int channel, int soloed);
int zef_player_muted(const zef_player* player, int channel);
int zef_player_soloed(const zef_player* player, int channel);

/* While paused (nothing renders), an edit is made ready at the paused frame
   itself, and takes over there on zef_player_take_over: from it on resume,
   the new song is heard. */
int zef_player_set_paused(zef_player* player, int paused);

/* An edited module. Returns 0 when it is ready at once (it takes over at
   the next row start, or at the paused frame), 1 when it is on its way
   (zef_player_prepare), -1 with error filled when it is refused (an invalid
   module, or one without rows): the song plays on. A newer edit replaces
   one that has not taken over yet. */
int zef_player_replace(zef_player* player, const void* data, size_t size, char* error, size_t error_size);
/* One step of bringing the edit on its way up to the play position: a seek
   to its last snapshot that holds, then up to `rows` rows at a time, or
   straight to the target once its state has met the old song's. Returns 1
   while work remains, 0 when none does (no edit, or it is ready). */
int zef_player_prepare(zef_player* player, int rows);
/* Takes a ready edit over if it is due at the present frame (the render
   calls do it on their way); 1 when it did. */
int zef_player_take_over(zef_player* player);
/* Brings the edit on its way to the present position on this thread, all
   at once, and takes it over: for a paused player. 1 when it did. */
int zef_player_finish(zef_player* player);
/* 1 while an edit has not taken over yet. */
int zef_player_preparing(const zef_player* player);
/* Edits that took over so far; the row at which the last one did, and how
   it caught up: the row its first step went to and the steps (0 and -1
   for one ready at once). */
int zef_player_swaps(const zef_player* player);
int zef_player_swap_row(const zef_player* player);
int zef_player_catch_up(const zef_player* player, int* from_row, int* steps);

/* --- Notes played live ----------------------------------------------------- */

/* MIDI keys are 0 to 127; key 69 is the song language's A-5, heard at
   440 Hz, and key 48 its C-4, heard at 130.8 Hz. */

/* With live on, a song keeps its state at the start of each row it plays
   (the output stays the same), so that a note played inside a row is heard
   from the next frame rendered; from the first note on it mixes a block of
   128 frames at a time. 0, or -1 for a NULL song. */
int zef_song_set_live(zef_song* song, int on);
/* A note played live on a generator channel, from the next frame rendered,
   through the channel as the song has it now (its parameters, its routes,
   every effect after it): a drum plays its hit with the velocity (1 to 127)
   as its level, a mono or poly synth the note; `on` 0 (or velocity 0)
   releases that key's note. While the song plays the note becomes part of
   its state: the song is no longer the one written until the next seek.
   Turns live on. -1 for a channel without notes, or a key or velocity
   outside 0 .. 127. */
int zef_song_note(zef_song* song, int channel, int key, int velocity, int on);
/* The sections of a drum channel that a live hit triggers, those its rows
   trigger: 1 tone, 2 blend, 4 noise (7 when its rows trigger none), as a
   recorded hit writes them; -1 for a channel that is not a drum. */
int zef_song_drum_sections(const zef_song* song, int channel);
/* Held: renders give frames without moving the position (the clock stands
   at the present frame): silence until a live note is played, then the
   notes, the song's own released. Letting go puts every device back as it
   was when the first note came, so that the song goes on exactly as it
   would have without them. A seek lets go of the notes too. 0, or -1. */
int zef_song_set_held(zef_song* song, int held);

/* For a player: with live on (zef_player_set_live), a paused player still
   renders, the song held (zef_song_set_held) at the paused frame, so that
   notes are heard while paused or stopped, and on resume the song goes on
   as if none had been played. 0, or -1 for a NULL player. */
int zef_player_set_live(zef_player* player, int on);
int zef_player_live(const zef_player* player);
/* Queues a live note (zef_song_note's arguments) for the next render of the
   player, which plays it on the song playing then. Safe from any threads
   other than the one that plays, at the same time as it plays (they take
   turns among themselves; the thread that plays never waits on them);
   nothing is allocated. 0, or -1 when the queue (ZEF_PLAYER_NOTE_QUEUE notes not yet
   rendered) is full or the arguments are outside their ranges. */
#define ZEF_PLAYER_NOTE_QUEUE 1024
int zef_player_note(zef_player* player, int channel, int key, int velocity, int on);
/* A note that the player releases itself once it has rendered `frames`
   more frames (held ones too), unless the key is played or let go again
   first: for keyboards that send no releases. Velocity 0 releases at once.
   At most 64 such notes wait at a time: one more releases the soonest. */
int zef_player_note_for(zef_player* player, int channel, int key, int velocity, long long frames);
/* The live notes played so far, and the song frame at which the last one
   was applied (-1 before any): what a latency measurement needs. While held
   the frame is the held one. */
long long zef_player_notes_played(const zef_player* player, long long* last_frame);

/* --- MIDI files ---------------------------------------------------------- */

/* A Standard MIDI File (type 0 or 1) as song source, as `zef import` writes
   it: into the song source template_source (its channels, patches, routes
   and master chain) or, when template_size is 0, the default template.
   *report (when report is not NULL) gets the import's report, lines for the
   reader. NULL and error filled (one line, with the byte offset) for a file
   that is not MIDI or is cut short, or a template with errors. Both strings
   are the caller's to zef_free. */
char* zef_import_midi(const void* data, size_t size, const char* template_source, size_t template_size,
                      char** report, char* error, size_t error_size);

/* The most rows per beat an import lays its notes on. */
#define ZEF_IMPORT_MAX_ROWS_PER_BEAT 64

/* zef_import_midi with the settings of `zef import`: rows_per_beat the grid
   (0: the template's; 1 to ZEF_IMPORT_MAX_ROWS_PER_BEAT), map "TRACK=CHANNEL,..."
   sends the part named TRACK (a track's name, or "chN") to the channel named
   CHANNEL (NULL: by name), song_name names a song whose file names none,
   file_name heads the report (NULL for either: none). */
char* zef_import_midi_as(const void* data, size_t size, const char* template_source, size_t template_size,
                         int rows_per_beat, const char* map, const char* song_name, const char* file_name,
                         char** report, char* error, size_t error_size);

/* A module's notes as a Standard MIDI File (type 1, 480 ticks a beat, or
   more where the rows per beat need it), as `zef render -o song.mid` writes
   it: a track per generator channel named by `names` (one a line, as
   zef_source_names gives them; NULL: by kind and number), the tempo map,
   drum channels on MIDI channel 10. *out_of_range gets the count of notes
   above key 127, left out. NULL and error filled for an invalid module;
   the bytes are the caller's to zef_free. */
void* zef_export_midi(const void* data, size_t size, const char* names, const char* song_name, size_t* midi_size,
                      int* out_of_range, char* error, size_t error_size);

#ifdef __cplusplus
}
#endif

#endif /* ZEF_ZEF_H */
