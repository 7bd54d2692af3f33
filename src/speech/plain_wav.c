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

#include <stdlib.h>

#include "speech/plain_wav.h"

struct KesmiraPlainWav {
    ma_dr_wav wav;
};

struct KesmiraPlainWav* kesmira_plain_wav_open(const char* path, uint64_t file_size) {
    struct KesmiraPlainWav* plain = calloc(1, sizeof *plain);
    if (plain == NULL) return NULL;
    if (!ma_dr_wav_init_file(&plain->wav, path, NULL)) {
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
    free(wav);
}

size_t kesmira_plain_wav_read(struct KesmiraPlainWav* wav, float* out, size_t max_samples) {
    return (size_t)ma_dr_wav_read_pcm_frames_f32(&wav->wav, max_samples, out);
}

uint64_t kesmira_plain_wav_samples(const struct KesmiraPlainWav* wav) { return wav->wav.totalPCMFrameCount; }
