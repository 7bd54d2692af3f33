#pragma once
// The C interface of the media plug-in (libkesmira-media.so), which alone links FFmpeg: Debian's
// FFmpeg libraries bring every codec library the distribution enables and add some 25 MB to every
// process that loads them. The media reader loads the plug-in for the files it cannot read
// itself, so a transcription of a plain 16 kHz WAV never pays for FFmpeg. Plain C types; errors
// come back as text in the caller's buffer, saying why without the file's name.
#include <stddef.h>

extern "C" {

// Raised whenever the interface changes; the loader refuses a plug-in of another version.
#define KESMIRA_MEDIA_ABI 1
// The rate of the samples the plug-in hands out (mono float, full scale ±1.0).
#define KESMIRA_MEDIA_RATE_HZ 16000

struct KesmiraMediaReader;

// level: 0 debug, 1 warning, 2 error. `source` is "FFmpeg" for the library's own lines.
typedef void (*KesmiraMediaLog)(int level, const char* source, const char* text);

int kesmira_media_abi(void);
// Where the plug-in's and FFmpeg's log lines go (warnings and worse from FFmpeg). Call once,
// before the first open.
void kesmira_media_set_log(KesmiraMediaLog log);

// Opens the audio stream of a media file; NULL when it has none that can be read (error says why).
KesmiraMediaReader* kesmira_media_open(const char* path, char* error, size_t error_size);
void kesmira_media_close(KesmiraMediaReader* reader);
// Writes up to `max_samples` further samples to `out` and returns how many; 0 at the end of the
// file; -1 when the file cannot be read further (error says why).
long long kesmira_media_read(KesmiraMediaReader* reader, float* out, size_t max_samples, char* error,
                             size_t error_size);
// The length the file's header declares (an estimate; 0 when it says none).
double kesmira_media_declared_seconds(const KesmiraMediaReader* reader);
// The checks at the end of the file: 0 when its audio is sound, -1 when not (error says why).
int kesmira_media_check_end(KesmiraMediaReader* reader, char* error, size_t error_size);
}
