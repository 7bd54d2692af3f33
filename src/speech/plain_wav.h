#pragma once
// The WAV files the media reader takes without FFmpeg: RIFF, one channel, 16 kHz, 16-bit integer
// or 32-bit float samples, a data chunk that lies wholly inside the file: the speech-recognition
// WAV that sox, whisper.cpp's tools and most converters write, which FFmpeg would only have to
// convert, not resample or mix. Read with miniaudio's WAV decoder; anything else goes to FFmpeg.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct KesmiraPlainWav;

// NULL when the file is no such WAV (or cannot be opened): the caller then uses FFmpeg.
struct KesmiraPlainWav* kesmira_plain_wav_open(const char* path, uint64_t file_size);
void kesmira_plain_wav_close(struct KesmiraPlainWav* wav);
// Up to `max_samples` further samples as float (full scale ±1.0, as FFmpeg converts them); 0 at
// the end.
size_t kesmira_plain_wav_read(struct KesmiraPlainWav* wav, float* out, size_t max_samples);
// The samples the header declares.
uint64_t kesmira_plain_wav_samples(const struct KesmiraPlainWav* wav);

#ifdef __cplusplus
}
#endif
