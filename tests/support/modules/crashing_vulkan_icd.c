// A Vulkan driver whose entry points fail as broken drivers do in the wild: the loader's first
// calls into it crash with SIGSEGV, or, with KESMIRA_TEST_ICD=hang, never return.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void fail(void) {
    const char* mode = getenv("KESMIRA_TEST_ICD");
    if (mode != NULL && strcmp(mode, "hang") == 0) {
        for (;;) pause();
    }
    raise(SIGSEGV);
}

__attribute__((visibility("default"))) int vk_icdNegotiateLoaderICDInterfaceVersion(unsigned* version) {
    (void)version;
    fail();
    return 0;
}

__attribute__((visibility("default"))) void* vk_icdGetInstanceProcAddr(void* instance, const char* name) {
    (void)instance;
    (void)name;
    fail();
    return NULL;
}

__attribute__((visibility("default"))) void* vk_icdGetPhysicalDeviceProcAddr(void* instance, const char* name) {
    (void)instance;
    (void)name;
    fail();
    return NULL;
}
