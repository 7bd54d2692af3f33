#pragma once
// The C interface of the image and video plug-in (libkesmira-vision.so), which alone links
// OpenCV: OpenCV and the image libraries it brings add some 35 MB to every process that loads
// them, so only the work that needs them loads the plug-in. Plain C types, so the plug-in and the
// program share no C++ objects. Errors come back as text in the caller's buffer.
#include <stddef.h>
#include <stdint.h>

extern "C" {

// Raised whenever the interface changes; the loader refuses a plug-in of another version.
#define KESMIRA_VISION_ABI 1

struct KesmiraVisionVideo;

int kesmira_vision_abi(void);

// Opens a video for reading frames; NULL when it cannot be opened as one.
KesmiraVisionVideo* kesmira_vision_video_open(const char* path);
void kesmira_vision_video_close(KesmiraVisionVideo* video);
double kesmira_vision_video_fps(KesmiraVisionVideo* video);
double kesmira_vision_video_frame_count(KesmiraVisionVideo* video);
// Seeks to time_s and writes the frame there as a JPEG: 1 written, 0 no frame there, -1 the file
// could not be written (error says why).
int kesmira_vision_video_write_frame(KesmiraVisionVideo* video, double time_s, const char* jpeg, int quality,
                                     char* error, size_t error_size);

// The share of 8-bit values that differ between two BGR images once both are brought to
// 320 × 180 pixels (0 to 1); -1 when the images cannot be compared.
double kesmira_vision_change_ratio(const uint8_t* a_bgr, int a_width, int a_height, const uint8_t* b_bgr,
                                   int b_width, int b_height);
// Writes a BGR image as a JPEG: 1 written, -1 not (error says why).
int kesmira_vision_write_jpeg(const uint8_t* bgr, int width, int height, const char* jpeg, int quality, char* error,
                              size_t error_size);
}
