// miniaudio's WAV decoder alone: no devices, no other formats, no threads.
#define MA_NO_DEVICE_IO
#define MA_NO_THREADING
#define MA_NO_ENGINE
#define MA_NO_NODE_GRAPH
#define MA_NO_RESOURCE_MANAGER
#define MA_NO_GENERATION
#define MA_NO_ENCODING
#define MA_NO_FLAC
#define MA_NO_MP3
#define MA_API static
#define MINIAUDIO_IMPLEMENTATION
#include <miniaudio.h>

#include <stdio.h>
#include <stdlib.h>

#include "speech/plain_wav.h"

struct KesmiraPlainWav {
    ma_dr_wav wav;
    FILE* file;
    int64_t size;
    int64_t position;
    int seeks;
};

// The decoder walks from chunk to chunk by the sizes the file declares, and trusts them. Here a
// seek past the end of the file fails, where the C library would allow it: a chunk size that
// underflows in the decoder (a "fact" chunk of one byte) would have it seek forward 2^64 bytes in
// steps of 2 GB, which takes hours. A relative seek backwards fails too: a "fmt " chunk claiming
// 4 GB, cut to an int, sends the decoder back to the start of the file, to read the same chunks
// for ever. The number of seeks is bounded besides: a plain WAV has a handful of chunks.
#define MAX_SEEKS 4096
static size_t on_read(void* user, void* out, size_t bytes) {
    struct KesmiraPlainWav* plain = user;
    const size_t got = fread(out, 1, bytes, plain->file);
    plain->position += (int64_t)got;
    return got;
}

static ma_bool32 on_seek(void* user, int offset, ma_dr_wav_seek_origin origin) {
    struct KesmiraPlainWav* plain = user;
    if (++plain->seeks > MAX_SEEKS || (origin == MA_DR_WAV_SEEK_CUR && offset < 0)) return MA_FALSE;
    const int64_t base = origin == MA_DR_WAV_SEEK_SET ? 0 : origin == MA_DR_WAV_SEEK_CUR ? plain->position : plain->size;
    const int64_t target = base + offset;
    if (target < 0 || target > plain->size) return MA_FALSE;
    if (fseeko(plain->file, (off_t)target, SEEK_SET) != 0) return MA_FALSE;
    plain->position = target;
    return MA_TRUE;
}

static ma_bool32 on_tell(void* user, ma_int64* cursor) {
    *cursor = ((struct KesmiraPlainWav*)user)->position;
    return MA_TRUE;
}

struct KesmiraPlainWav* kesmira_plain_wav_open(const char* path, uint64_t file_size) {
    if (file_size > (uint64_t)INT64_MAX) return NULL;
    struct KesmiraPlainWav* plain = calloc(1, sizeof *plain);
    if (plain == NULL) return NULL;
    plain->size = (int64_t)file_size;
    plain->file = fopen(path, "rb");
    if (plain->file == NULL) {
        free(plain);
        return NULL;
    }
    if (!ma_dr_wav_init(&plain->wav, on_read, on_seek, on_tell, plain, NULL)) {
        fclose(plain->file);
        free(plain);
        return NULL;
    }
    const ma_dr_wav* w = &plain->wav;
    const int pcm16 = w->translatedFormatTag == MA_DR_WAVE_FORMAT_PCM && w->bitsPerSample == 16 &&
                      w->fmt.blockAlign == 2;
    const int float32 = w->translatedFormatTag == MA_DR_WAVE_FORMAT_IEEE_FLOAT && w->bitsPerSample == 32 &&
                        w->fmt.blockAlign == 4;
    const int plain_enough = w->container == ma_dr_wav_container_riff && (pcm16 || float32) && w->channels == 1 &&
                             w->sampleRate == 16000 && w->totalPCMFrameCount > 0 &&
                             w->dataChunkDataPos <= file_size && w->dataChunkDataSize <= file_size - w->dataChunkDataPos;
    if (!plain_enough) {
        kesmira_plain_wav_close(plain);
        return NULL;
    }
    return plain;
}

void kesmira_plain_wav_close(struct KesmiraPlainWav* wav) {
    if (wav == NULL) return;
    ma_dr_wav_uninit(&wav->wav);
    fclose(wav->file);
    free(wav);
}

size_t kesmira_plain_wav_read(struct KesmiraPlainWav* wav, float* out, size_t max_samples) {
    return (size_t)ma_dr_wav_read_pcm_frames_f32(&wav->wav, max_samples, out);
}

uint64_t kesmira_plain_wav_samples(const struct KesmiraPlainWav* wav) { return wav->wav.totalPCMFrameCount; }
