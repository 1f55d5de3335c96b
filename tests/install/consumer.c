/* A host program in C, built against an installed Quillon (find_package or pkg-config) and run
 * with the simulated library preloaded: opens the headset, reads its identity, switches ANC,
 * upgrades it from IMAGE while the main thread shows the progress, then opens and closes it a
 * thousand times and fails when file descriptors or memory grew.
 *   consumer IMAGE    exit 0: all passed; 1: a check failed; 3: no device (error shown) */
#define _GNU_SOURCE
#include <dirent.h>
#include <malloc.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <quillon/quillon.h>

static int failures = 0;

static void check(int ok, const char* what) {
    if (!ok) {
        printf("FAIL: %s\n", what);
        ++failures;
    }
}

/* UTF-16 to printable ASCII; anything else shows as '?'. */
static void to_ascii(const quillon_char16* text, char* out, size_t size) {
    size_t i = 0;
    for (; i + 1 < size && text[i]; ++i) out[i] = text[i] < 0x80 && text[i] >= 0x20 ? (char)text[i] : '?';
    out[i] = '\0';
}

static void show_identity(const char* label, uint32_t (*reader)(quillon_char16*, int32_t)) {
    quillon_char16 text[64] = {0};
    char ascii[64];
    uint32_t code = reader(text, 64);
    check(code == 0, label);
    to_ascii(text, ascii, sizeof ascii);
    check(ascii[0] != '\0', label);
    printf("%s: %s\n", label, ascii);
}

struct upgrade {
    const char* path;
    uint32_t result;
    atomic_int done;
};

static void* run_upgrade(void* argument) {
    struct upgrade* upgrade = argument;
    upgrade->result = UpgradeFirmware(upgrade->path);
    atomic_store(&upgrade->done, 1);
    return NULL;
}

static void sleep_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

static void upgrade_with_progress(const char* path) {
    struct upgrade upgrade = {path, 0, 0};
    pthread_t worker;
    if (pthread_create(&worker, NULL, run_upgrade, &upgrade) != 0) {
        check(0, "upgrade thread started");
        return;
    }
    uint16_t status[2] = {0, 0};
    int shown = -1, monotonic = 1;
    while (!atomic_load(&upgrade.done)) {
        ReadUpdateStatus(status);
        if (status[0] != shown) {
            monotonic = monotonic && status[0] >= shown;
            shown = status[0];
            printf("progress: %d %%\n", shown);
        }
        sleep_ms(1);
    }
    pthread_join(worker, NULL);
    uint32_t errors = ReadUpdateStatus(status);
    if (status[0] != shown) printf("progress: %d %%\n", status[0]);
    printf("upgrade: %u, %u read-back errors\n", (unsigned)upgrade.result, (unsigned)errors);
    check(upgrade.result == 0, "UpgradeFirmware returns 0");
    check(status[0] == 100, "the progress ends at 100 %");
    check(errors == 0 && status[1] == 0, "no read-back errors");
    check(monotonic, "the progress never goes back");
}

static long open_descriptors(void) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    long count = 0;
    while (readdir(dir)) ++count;
    closedir(dir);
    return count;
}

static long resident_kib(void) {
    long size = 0, resident = -1;
    FILE* f = fopen("/proc/self/statm", "r");
    if (f) {
        if (fscanf(f, "%ld %ld", &size, &resident) != 2) resident = -1;
        fclose(f);
    }
    return resident < 0 ? -1 : resident * (sysconf(_SC_PAGESIZE) / 1024);
}

static void open_close_cycles(int cycles) {
    /* Warm up first: the allocator's and the library's one-time growth is not a leak. */
    for (int i = 0; i < 20; ++i) {
        openDevice(0, 0);
        closeDevice();
    }
    long fds = open_descriptors(), rss = resident_kib();
    size_t heap = mallinfo2().uordblks;
    int failed = 0;
    for (int i = 0; i < cycles; ++i) {
        failed += openDevice(0, 0) != 0;
        failed += closeDevice() != 0;
    }
    long fdsAfter = open_descriptors(), rssAfter = resident_kib();
    size_t heapAfter = mallinfo2().uordblks;
    printf("%d open/close cycles: %d failed calls; descriptors %ld -> %ld; resident %ld -> %ld KiB; heap in use %zu -> %zu bytes\n",
           cycles, failed, fds, fdsAfter, rss, rssAfter, heap, heapAfter);
    check(failed == 0, "every openDevice and closeDevice returns 0");
    check(fds > 0 && fdsAfter == fds, "no file descriptor left open");
    /* One byte kept per cycle would show: the heap in use is counted exactly. */
    check(heapAfter <= heap + (size_t)cycles / 2, "no heap growth");
    check(rss > 0 && rssAfter <= rss + 256, "no resident memory growth");
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: consumer IMAGE\n");
        return 2;
    }
    uint32_t code = openDevice(0, 0);
    if (code != 0) {
        printf("openDevice: error %u\n", (unsigned)code);
        return 3;
    }
    show_identity("Manufacturer", ReadManufacturer);
    show_identity("Product", ReadProductString);
    show_identity("Serial number", ReadDeviceSN);
    show_identity("USB version", ReadUSBVersion);
    show_identity("Firmware version", ReadFirmwareVersion);

    check(SetANC(2) == 0 && GetANC() == 2, "ANC mode 2 set and read back");
    check(SetANC(3) == 12, "ANC mode 3 refused with 12");

    upgrade_with_progress(argv[1]);
    check(closeDevice() == 0, "closeDevice returns 0");

    open_close_cycles(1000);
    printf("consumer: %s\n", failures ? "FAILED" : "passed");
    return failures ? 1 : 0;
}
