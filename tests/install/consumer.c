/* SPDX-License-Identifier: MIT */
/* A host program in C, built against an installed Quillon (find_package or pkg-config) and run
 * against the simulated library (LD_PRELOAD of libquillon_sim.so; on Windows Quillon_sim.dll
 * copied beside it as Quillon.dll): opens the headset, reads its identity, switches ANC,
 * upgrades it from IMAGE while the main thread shows the progress, then opens and closes it a
 * thousand times and fails when open handles or memory grew.
 *   consumer IMAGE    exit 0: all passed; 1: a check failed; 3: no device (error shown) */
#define _GNU_SOURCE
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <quillon/quillon.h>

/* --- the little the program needs from the system: a thread, a pause, handle and memory counts */
#ifdef _WIN32
#  include <windows.h>
#  include <malloc.h>
#  include <psapi.h>
typedef HANDLE worker_t;
static int start_worker(worker_t* worker, DWORD (WINAPI* run)(void*), void* argument) {
    *worker = CreateThread(NULL, 0, run, argument, 0, NULL);
    return *worker != NULL;
}
static void join_worker(worker_t worker) {
    WaitForSingleObject(worker, INFINITE);
    CloseHandle(worker);
}
#  define WORKER_RESULT DWORD WINAPI
#  define WORKER_RETURN return 0
static void sleep_ms(long ms) { Sleep((DWORD)ms); }
/* A process always holds handles: 0 means the system does not count them (Wine). */
static long open_handles(void) {
    DWORD count = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0 ? (long)count : -1;
}
static long memory_kib(void) { /* working set */
    PROCESS_MEMORY_COUNTERS counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return -1;
    return (long)(counters.WorkingSetSize / 1024);
}
/* Exact: the bytes of the C runtime's heap in used blocks. */
static size_t heap_in_use(void) {
    _HEAPINFO entry;
    size_t used = 0;
    entry._pentry = NULL;
    while (_heapwalk(&entry) == _HEAPOK)
        if (entry._useflag == _USEDENTRY) used += entry._size;
    return used;
}
#else
#  include <dirent.h>
#  include <malloc.h>
#  include <pthread.h>
#  include <time.h>
#  include <unistd.h>
typedef pthread_t worker_t;
static int start_worker(worker_t* worker, void* (*run)(void*), void* argument) {
    return pthread_create(worker, NULL, run, argument) == 0;
}
static void join_worker(worker_t worker) { pthread_join(worker, NULL); }
#  define WORKER_RESULT void*
#  define WORKER_RETURN return NULL
static void sleep_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}
static long open_handles(void) { /* file descriptors */
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    long count = 0;
    while (readdir(dir)) ++count;
    closedir(dir);
    return count;
}
static long memory_kib(void) { /* resident set */
    long size = 0, resident = -1;
    FILE* f = fopen("/proc/self/statm", "r");
    if (f) {
        if (fscanf(f, "%ld %ld", &size, &resident) != 2) resident = -1;
        fclose(f);
    }
    return resident < 0 ? -1 : resident * (sysconf(_SC_PAGESIZE) / 1024);
}
/* Exact: the bytes the heap has handed out and not had back (with glibc's thread caches off, as
 * scripts/test-install.sh runs this program: a cached block counts as in use). */
static size_t heap_in_use(void) { return mallinfo2().uordblks; }
#endif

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

static WORKER_RESULT run_upgrade(void* argument) {
    struct upgrade* upgrade = argument;
    upgrade->result = UpgradeFirmware(upgrade->path);
    atomic_store(&upgrade->done, 1);
    WORKER_RETURN;
}

static void upgrade_with_progress(const char* path) {
    struct upgrade upgrade = {path, 0, 0};
    worker_t worker;
    if (!start_worker(&worker, run_upgrade, &upgrade)) {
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
    join_worker(worker);
    uint32_t errors = ReadUpdateStatus(status);
    if (status[0] != shown) printf("progress: %d %%\n", status[0]);
    printf("upgrade: %u, %u read-back errors\n", (unsigned)upgrade.result, (unsigned)errors);
    check(upgrade.result == 0, "UpgradeFirmware returns 0");
    check(status[0] == 100, "the progress ends at 100 %");
    check(errors == 0 && status[1] == 0, "no read-back errors");
    check(monotonic, "the progress never goes back");
}

static void open_close_cycles(int cycles) {
    /* Warm up first: the allocator's and the library's one-time growth is not a leak. */
    for (int i = 0; i < 20; ++i) {
        openDevice(0, 0);
        closeDevice();
    }
    long handles = open_handles(), memory = memory_kib();
    size_t heap = heap_in_use();
    int failed = 0;
    for (int i = 0; i < cycles; ++i) {
        failed += openDevice(0, 0) != 0;
        failed += closeDevice() != 0;
    }
    long handlesAfter = open_handles(), memoryAfter = memory_kib();
    size_t heapAfter = heap_in_use();
    printf("%d open/close cycles: %d failed calls; open handles %ld -> %ld; memory %ld -> %ld KiB; heap in use %lu -> %lu bytes\n",
           cycles, failed, handles, handlesAfter, memory, memoryAfter, (unsigned long)heap, (unsigned long)heapAfter);
    check(failed == 0, "every openDevice and closeDevice returns 0");
    if (handles < 0)
        printf("skip: the system does not count this process's handles\n");
    else
        check(handlesAfter == handles, "no handle left open");
    /* One byte kept per cycle would show. */
    check(heapAfter <= heap + (size_t)cycles / 2, "no heap growth");
    check(memory > 0 && memoryAfter <= memory + 256, "no memory growth");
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
