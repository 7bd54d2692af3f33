// A ggml CPU backend module that outscores every real one but whose start fails, as a module
// built against another ggml does.
__attribute__((visibility("default"))) int ggml_backend_score(void) { return 1 << 24; }

__attribute__((visibility("default"))) void* ggml_backend_init(void) { return 0; }
