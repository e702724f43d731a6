/* Renders a module to raw 32-bit float stereo at 44,100 Hz on standard
 * output, through the public interface:
 *
 *     render_raw song.zef | sox -t raw -r 44100 -e float -b 32 -c 2 - song.flac
 */
#include <stdio.h>
#include <stdlib.h>

#include <zef/zef.h>

static unsigned char* read_file(const char* path, size_t* size) {
    FILE* file = fopen(path, "rb");
    if (file == NULL) return NULL;
    size_t capacity = 1 << 16;
    unsigned char* data = malloc(capacity);
    *size = 0;
    while (data != NULL) {
        *size += fread(data + *size, 1, capacity - *size, file);
        if (*size < capacity) break;
        /* Modules are small; stop long before memory does. */
        if (capacity >= ((size_t)1 << 30)) {
            free(data);
            data = NULL;
            break;
        }
        capacity *= 2;
        unsigned char* bigger = realloc(data, capacity);
        if (bigger == NULL) free(data);
        data = bigger;
    }
    if (data != NULL && ferror(file)) {
        free(data);
        data = NULL;
    }
    fclose(file);
    return data;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: render_raw MODULE > OUT.raw\n");
        return 2;
    }
    size_t size = 0;
    unsigned char* module = read_file(argv[1], &size);
    if (module == NULL) {
        perror(argv[1]);
        return 1;
    }
    char error[256];
    zef_song* song = zef_song_open(module, size, error, sizeof error);
    free(module);
    if (song == NULL) {
        fprintf(stderr, "%s: %s\n", argv[1], error);
        return 2;
    }
    float frames[2 * 4096];
    size_t got;
    int status = 0;
    while ((got = zef_song_render_f32(song, frames, 4096)) > 0) {
        if (fwrite(frames, sizeof(float), 2 * got, stdout) != 2 * got) {
            status = 1;
            break;
        }
    }
    if (fflush(stdout) != 0) status = 1;
    if (status != 0) fprintf(stderr, "render_raw: writing standard output failed\n");
    zef_song_close(song);
    return status;
}
