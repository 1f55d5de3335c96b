/* SPDX-License-Identifier: MIT */
/* A host that exits without closeDevice, run against the simulated library: it installs log
 * callbacks, upgrades the headset from IMAGE and returns from main with the device open. Its
 * callbacks may not be called once it has gone (an atexit handler marks that): the simulated
 * library's unload closes the device and saves the state, and must do so silently.
 *   exit_host IMAGE    exit 0; 70: a callback was called after the host had gone
 * It also prints the header's version and the library's, for the install test to compare. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <quillon/quillon.h>

static volatile int gone;

static void on_line(uintptr_t context, const char* line) {
    (void)context;
    (void)line;
    if (gone) _Exit(70); /* the host's state behind the context would be gone by now */
}

static void host_gone(void) { gone = 1; }

int main(int argc, char** argv) {
    printf("header %d.%d.%d.%d %s\n", QUILLON_VERSION_MAJOR, QUILLON_VERSION_MINOR, QUILLON_VERSION_PATCH,
           QUILLON_VERSION_BUILD, QUILLON_VERSION_STRING);
    printf("library %s\n", QuillonGetVersion());
    if (argc < 2) return 0;
    atexit(host_gone); /* runs before the library's own clean-up: it was registered later */
    QuillonSetLogCallbacks(on_line, 1, on_line, 2);
    uint32_t code = openDevice(0, 0);
    if (code == 0) code = UpgradeFirmware(argv[1]);
    printf("upgrade: %s\n", QuillonResultMessage(code));
    return code == 0 ? 0 : 1; /* no closeDevice */
}
