/* The yardstick for `velmo status` as a whole process: a small C program
 * that makes the same connections to the velmowdm host and the same round
 * trips, with nothing else around them - the interface listing on one
 * connection; then, on a second, the open of the topology filter, the four
 * property reads `velmo status` makes (its request records, byte for byte)
 * and the close. Prints the rate from the status block, and no more.
 *
 *   cc -O2 -o status_client bench/status_client.c
 *   VELMO_RUNTIME_DIR=... ./status_client
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

enum { kHeader = 24, kListInterfaces = 1, kCreate = 2, kDeviceControl = 3, kClose = 4 };
static const uint8_t kTopology[16] = {0x40, 0x4A, 0xA5, 0xDD, 0x4C, 0x1E, 0xD1, 0x11,
                                      0xA0, 0x50, 0x40, 0x57, 0x05, 0xC1, 0x00, 0x00};
static const uint8_t kDeviceControlSet[16] = {0xB1, 0xA0, 0xA7, 0x2A, 0x78, 0x9F, 0x06, 0x46,
                                              0xB8, 0x82, 0x66, 0xB7, 0x0F, 0x02, 0x26, 0x37};
static const uint32_t kIoctlKsProperty = 0x002F0003;
static uint8_t buffer[1 << 16];
static uint32_t nextRequest = 1;

static void put32(uint8_t* at, uint32_t v) { memcpy(at, &v, 4); }
static uint32_t get32(const uint8_t* at) { uint32_t v; memcpy(&v, at, 4); return v; }

static int connectHost(void) {
    const char* dir = getenv("VELMO_RUNTIME_DIR");
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    if (!dir || snprintf(address.sun_path, sizeof address.sun_path, "%s/velmowdm.sock", dir) >= (int)sizeof address.sun_path)
        return -1;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return -1;
    return fd;
}

static int exact(int fd, uint8_t* at, size_t length) {
    while (length > 0) {
        const ssize_t n = recv(fd, at, length, 0);
        if (n <= 0) return -1;
        at += n;
        length -= (size_t)n;
    }
    return 0;
}

/* One request and its reply; the reply's payload is left in buffer. */
static int roundTrip(int fd, uint16_t type, const uint8_t* payload, uint32_t length, uint32_t* replyLength) {
    uint8_t header[kHeader] = {'V', 'L', 'M', 'O', 1, 0};
    memcpy(header + 6, &type, 2);
    put32(header + 12, nextRequest++);
    put32(header + 16, length);
    /* Header and payload in one call, as a message. */
    struct iovec parts[2] = {{header, kHeader}, {(void*)payload, length}};
    struct msghdr message = {.msg_iov = parts, .msg_iovlen = length ? 2 : 1};
    if (sendmsg(fd, &message, MSG_NOSIGNAL) != (ssize_t)(kHeader + length)) return -1;
    if (exact(fd, header, kHeader)) return -1;
    *replyLength = get32(header + 16);
    if (*replyLength > sizeof buffer) return -1;
    return exact(fd, buffer, *replyLength);
}

static int property(int fd, uint32_t id, uint32_t outputBytes, uint32_t recordId) {
    uint8_t request[8 + 24 + 64] = {0};
    put32(request, kIoctlKsProperty);
    put32(request + 4, 24);
    memcpy(request + 8, kDeviceControlSet, 16);
    put32(request + 24, id);
    put32(request + 28, 1); /* get */
    if (recordId) put32(request + 32, recordId);
    uint32_t reply = 0;
    if (roundTrip(fd, kDeviceControl, request, 32 + outputBytes, &reply) || reply < 8 || get32(buffer) != 0) return -1;
    return 0;
}

int main(void) {
    uint32_t reply = 0;
    int fd = connectHost();
    if (fd < 0 || roundTrip(fd, kListInterfaces, kTopology, 16, &reply) || reply < 26 || get32(buffer) != 0) {
        fprintf(stderr, "status_client: no host or no interface\n");
        return 3;
    }
    /* The first interface: its category, then its symbolic link, length first. */
    uint16_t linkLength;
    memcpy(&linkLength, buffer + 24, 2);
    if (26u + linkLength > reply) return 3;
    char link[1024];
    memcpy(link, buffer + 26, linkLength);
    close(fd);

    fd = connectHost();
    if (fd < 0 || roundTrip(fd, kCreate, (const uint8_t*)link, linkLength, &reply) || get32(buffer) != 0) return 3;
    /* velmo status: the DFU mode, the status block, the buffer frames, the ids. */
    if (property(fd, 0x1F, 32, 0x1F) || property(fd, 5, 24, 0)) return 1;
    const uint32_t rate = get32(buffer + 8);
    if (property(fd, 4, 32, 4) || property(fd, 0x20, 32, 0x20)) return 1;
    if (roundTrip(fd, kClose, NULL, 0, &reply)) return 1;
    close(fd);
    printf("rate: %u Hz\n", rate);
    return 0;
}
