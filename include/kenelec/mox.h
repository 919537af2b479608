/* Records shared between the supervisory host and the KENELEC driver.
 *
 * Every record is handed over by pointer and owned by the host. Layouts are
 * fixed: 32-bit integer fields, 16-bit line parameters, fixed-size character
 * fields and pointers of the platform's width. The asserts at the end pin the
 * layouts; on a 32-bit target every record is checked word for word. */
#ifndef KENELEC_MOX_H
#define KENELEC_MOX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result of every request. */
typedef int32_t ResultCode;
enum {
    MOX_DONE = 0,    /* request completed */
    MOX_REFUSED = 1, /* not a request the driver serves, or parameters refused */
    MOX_FAILED = 2   /* the serial port or the exchange with the PLC failed */
};

/* Request opcodes. */
enum {
    MOX_OP_OPEN = 1,
    MOX_OP_FLUSH = 2,
    MOX_OP_PARSE_WORD = 3,
    MOX_OP_PARSE_BIT = 4,
    MOX_OP_READ_SC = 5,
    MOX_OP_READ_ANY = 6,
    MOX_OP_CLOSE = 11,
    MOX_OP_CLOSE_ALT = 12,
    MOX_OP_REOPEN = 13,
    MOX_OP_DESCRIBE = 14,
    MOX_OP_CHANGE = 15,
    MOX_OP_COUNT = 16 /* slots in the handler table */
};

/* Type letters as the host carries them: the letter's character code. */
enum { MOX_TYPE_C = 67, MOX_TYPE_D = 68, MOX_TYPE_S = 83 };

/* The host's kind codes that opcodes 3 and 4 accept in an AddressBlock. */
enum { MOX_WORD_KIND = 5, MOX_BIT_KIND = 3 };

/* line_flags as a channel's open stores them: no DTR or RTS request bit set. */
#define MOX_LINE_FLAGS_OFF 8

/* Port handle as stored in the channel record: 32 bits on every target. */
typedef uint32_t MoxPortHandle;

typedef struct LineParams {
    uint16_t baud;      /* bits per second */
    uint16_t data_bits; /* low byte used */
    uint16_t stop_bits; /* 0 one, 1 one and a half, 2 two; low byte used */
    uint16_t parity;    /* 0 none, 1 odd, 2 even, 3 mark, 4 space; low byte used */
} LineParams;

#define MOX_PORT_NAME_SIZE 12

typedef struct PortSettings {
    char name[MOX_PORT_NAME_SIZE]; /* NUL-terminated, at most 11 characters */
    LineParams line_params;
    uint16_t line_flags; /* DTR and RTS control bits */
} PortSettings;

typedef struct ChannelRecord {
    int32_t timeout_ticks; /* read time-out in 10 ms units */
    MoxPortHandle port;    /* 0 when the channel has no open port */
    int32_t active;
    PortSettings settings;
    uint8_t reserved[2]; /* never read or written by the driver */
} ChannelRecord;

typedef struct MoxRequest {
    ChannelRecord* channel;
    int32_t opcode;
    uint32_t host_word_a; /* belongs to the host */
    uint32_t host_word_b; /* belongs to the host */
    void* params;
} MoxRequest;

/* Opcode 1. */
typedef struct OpenBlock {
    char name[MOX_PORT_NAME_SIZE];
    int32_t enabled;
    int32_t timeout_ticks;
    LineParams line_params;
} OpenBlock;

/* Opcode 15. */
typedef struct ChangeBlock {
    char name[16];
    LineParams line_params; /* baud 0 keeps the stored parameters */
} ChangeBlock;

/* Opcode 14. */
typedef struct DriverInfo {
    int32_t version;
    const char* name;
    const char* banner;
    int32_t channel_size;
    int32_t flag_a;
    uint32_t host_word_a; /* not written */
    uint32_t host_word_b; /* not written */
    int32_t flag_b;
} DriverInfo;

/* Opcodes 3 and 4. */
typedef struct AddressBlock {
    const char* text;
    uint32_t host_word;
    int32_t word_kind;
    int32_t bit_kind;
    int32_t group;
    int32_t type;
    int32_t number;
    int32_t preset_a;
    int32_t preset_b;
} AddressBlock;

typedef struct ReadResult {
    uint32_t word0;
    uint32_t word1;
    uint32_t word2;
} ReadResult;

/* Opcodes 5 and 6. */
typedef struct ReadBlock {
    uint32_t host_words_a[3];
    int32_t type;
    int32_t address;
    uint32_t host_words_b[5];
    ReadResult* result;
} ReadBlock;

#if defined(_WIN32)
#define MOX_API __declspec(dllexport)
#define MOX_CALL __cdecl
#else
#define MOX_API __attribute__((visibility("default")))
#define MOX_CALL
#endif

/* The driver's one export. */
MOX_API ResultCode MOX_CALL MoxMain(MoxRequest* request);

typedef ResultCode(MOX_CALL* MoxMainFn)(MoxRequest* request);

#ifdef __cplusplus
} /* extern "C" */
#endif

#ifdef __cplusplus
#define MOX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define MOX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

MOX_STATIC_ASSERT(sizeof(LineParams) == 8, "LineParams is 8 bytes");
MOX_STATIC_ASSERT(offsetof(LineParams, parity) == 6, "LineParams layout");
MOX_STATIC_ASSERT(sizeof(PortSettings) == 22, "PortSettings is 22 bytes");
MOX_STATIC_ASSERT(offsetof(PortSettings, line_params) == 12, "PortSettings layout");
MOX_STATIC_ASSERT(offsetof(PortSettings, line_flags) == 20, "PortSettings layout");
MOX_STATIC_ASSERT(sizeof(ChannelRecord) == 36, "ChannelRecord is 36 bytes");
MOX_STATIC_ASSERT(offsetof(ChannelRecord, port) == 4, "ChannelRecord layout");
MOX_STATIC_ASSERT(offsetof(ChannelRecord, active) == 8, "ChannelRecord layout");
MOX_STATIC_ASSERT(offsetof(ChannelRecord, settings) == 12, "ChannelRecord layout");
MOX_STATIC_ASSERT(sizeof(OpenBlock) == 28, "OpenBlock layout");
MOX_STATIC_ASSERT(offsetof(OpenBlock, line_params) == 20, "OpenBlock layout");
MOX_STATIC_ASSERT(sizeof(ChangeBlock) == 24, "ChangeBlock layout");
MOX_STATIC_ASSERT(sizeof(ReadResult) == 12, "ReadResult layout");

#if UINTPTR_MAX == 0xFFFFFFFFu
/* The host's own target: every record word for word. */
MOX_STATIC_ASSERT(sizeof(MoxRequest) == 20, "MoxRequest is five words");
MOX_STATIC_ASSERT(offsetof(MoxRequest, params) == 16, "MoxRequest layout");
MOX_STATIC_ASSERT(sizeof(DriverInfo) == 32, "DriverInfo is eight words");
MOX_STATIC_ASSERT(offsetof(DriverInfo, flag_b) == 28, "DriverInfo layout");
MOX_STATIC_ASSERT(sizeof(AddressBlock) == 36, "AddressBlock is nine words");
MOX_STATIC_ASSERT(offsetof(AddressBlock, preset_b) == 32, "AddressBlock layout");
MOX_STATIC_ASSERT(sizeof(ReadBlock) == 44, "ReadBlock is eleven words");
MOX_STATIC_ASSERT(offsetof(ReadBlock, type) == 12, "ReadBlock layout");
MOX_STATIC_ASSERT(offsetof(ReadBlock, address) == 16, "ReadBlock layout");
MOX_STATIC_ASSERT(offsetof(ReadBlock, result) == 40, "ReadBlock layout");
#endif

#endif /* KENELEC_MOX_H */
