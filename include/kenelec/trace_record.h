/* The frame trace of the POSIX serial layer: what a tool sets to switch it on
 * and the records the layer then writes. Not part of the Windows driver.
 *
 * The variable names a descriptor the tool opened for writing, FD or FD:PID:
 * a pipe whose write end is non-blocking, a socket, or a regular file;
 * anything else (a blocking pipe, a terminal, a descriptor that is not open,
 * text that is not those digits) leaves the trace off. With :PID it holds
 * only in that process, so a child that inherits the variable but not the
 * descriptor never writes to whatever has its number there. It is read at
 * each port open.
 *
 * One record per port operation, each written whole by one system call:
 *
 *   KT1 SEQ TIME_US THREAD HANDLE EVENT FIELDS...\n
 *
 * SEQ counts records (a gap is a record lost because the reader fell
 * behind), TIME_US is the monotonic clock in microseconds, THREAD the
 * calling thread (pthread_self, hexadecimal), HANDLE the port handle (eight
 * hexadecimal digits). Byte fields are COUNT HEX: the number of bytes and
 * the first 64 of them as hexadecimal pairs ("-" for none).
 *
 *   open RESULT BAUD DATA_BITS PARITY STOP_BITS NAME_HEX   (HANDLE FFFFFFFF when it failed)
 *   close RESULT
 *   write RESULT ASKED COUNT HEX                           the bytes that went out
 *   read STATUS WAIT_MS COUNT HEX                          a reply read (ComRead)
 *   avail STATUS WAIT_MS COUNT HEX                         a quiet-line wait (ComReadAvailable)
 *   flush STATUS COUNT HEX                                 input thrown away by the flush
 *   late LATE_MS NEED_MS                                   an answer to an earlier request, discarded:
 *                                                          its first byte LATE_MS after that request
 *                                                          (0: not known), and the longest wait it
 *                                                          needed (LATE_MS or its widest byte gap)
 *   writeoff OWED HORIZON_MS                               OWED answers given up after HORIZON_MS of
 *                                                          waiting; a reply that may be one of them is
 *                                                          believed only if no other answer follows it
 *
 * RESULT is the layer's result code (0 done). STATUS is "ok", "timeout" (the
 * byte wait of WAIT_MS ran out first) or "failed" (a hangup or read error). */
#ifndef KENELEC_TRACE_RECORD_H
#define KENELEC_TRACE_RECORD_H

#define KENELEC_TRACE_FD_VARIABLE "KENELEC_TRACE_FD"

#define KENELEC_TRACE_MAGIC "KT1"
#define KENELEC_TRACE_OPEN "open"
#define KENELEC_TRACE_CLOSE "close"
#define KENELEC_TRACE_WRITE "write"
#define KENELEC_TRACE_READ "read"
#define KENELEC_TRACE_AVAIL "avail"
#define KENELEC_TRACE_FLUSH "flush"
#define KENELEC_TRACE_LATE "late"
#define KENELEC_TRACE_WRITEOFF "writeoff"

#define KENELEC_TRACE_OK "ok"
#define KENELEC_TRACE_TIMEOUT "timeout"
#define KENELEC_TRACE_FAILED "failed"

/* Bytes shown per record; COUNT still says how many there were. */
#define KENELEC_TRACE_SHOWN_BYTES 64
/* No record is longer, so each is one atomic write to a pipe. */
#define KENELEC_TRACE_MAX_RECORD 400

#endif
