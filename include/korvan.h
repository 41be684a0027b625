/*
 * libkorvan: USB HID smart-card reader library.
 *
 * Every function here is a plain C function. Buffers are owned by the caller;
 * each declaration says how much room an output needs. Results: 0 (or a
 * non-negative count) on success; negative values are library failures,
 * positive values pass a reader status or a card status word through.
 *
 * The library keeps its state in process-wide globals and serves one reader
 * and one calling thread at a time.
 */
#ifndef KORVAN_H
#define KORVAN_H

#include <stddef.h>

#if defined(KORVAN_BUILDING)
#define KORVAN_API __attribute__((visibility("default")))
#else
#define KORVAN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct libusb_context;
struct libusb_device_handle;

/* == link: begin == */

/* Result codes of the reader link. */
#define KORVAN_OK 0
#define KORVAN_E_LOCAL (-1)           /* assorted local failure (memory running out included) */
#define KORVAN_E_OPEN (-11)           /* a self-contained entry point could not open the reader */
#define KORVAN_E_HANDLE (-12)         /* the handle is not an open connection (see Reader handles) */
#define KORVAN_E_TRANSFER (-15)       /* a report transfer moved no bytes or failed; every command
                                         that could not be sent gives this code */
#define KORVAN_E_BUSY_TIMEOUT (-16)   /* the reader kept answering "busy" for 120 seconds */
#define KORVAN_E_REPLY_TOO_LONG (-17) /* a reply announced more data than the receiving buffer holds */
#define KORVAN_E_FRAME_TOO_LONG (-18) /* a command is too long to be framed (N is 16 bits) */
#define KORVAN_E_STATUS (-20)         /* the reader answered a non-zero status */
#define KORVAN_E_HEADER (-100)        /* malformed reply header */

/* Busy reader: while the reader answers status 0x16 ("busy", it is still
 * working on the command), the operations that receive long messages poll it
 * every 2 ms. Card operations may keep it busy for tens of seconds (on-card
 * key generation), so the wait is bounded by time: 120 seconds after the
 * first busy answer, measured on the monotonic clock (CLOCK_MONOTONIC), the
 * operation gives up with KORVAN_E_BUSY_TIMEOUT. */

/* Reader handles. A handle is valid from the open that returned it until
 * its close. Any other value (0, negative, never returned by an open, closed
 * already) never reaches libusb: the operations refuse it before anything
 * is sent, with -12 unless a function states another code.
 *
 * The current connection. devh is the libusb device handle of the current
 * connection: the one opened last, or the one last given to ICC_PosBeep.
 * ctx is the libusb context of the connection opened last (the beep does not
 * change it). Every reply is read through devh, whatever handle the caller
 * passes; requests go to the handle passed. Closing a connection moves devh
 * and ctx, where they name it, to the most recently opened connection still
 * open (null when none is left); a failed open leaves both as they were. So
 * an entry point that opens and closes its own connection leaves the
 * application's connection current. Applications may read these two;
 * writing them is not supported. */
KORVAN_API extern struct libusb_context* ctx;
KORVAN_API extern struct libusb_device_handle* devh;
/* Handle slot carried between the steps of the host-security-module
 * operations (initially -1). Open and close neither read nor write it. */
KORVAN_API extern long ReaderHandle;

/* One 32-byte feature report. temp must hold 32 bytes; len is ignored.
 * HidD_SetFeature writes temp[0..31] as one report to hDev and returns
 * libusb's result (32, or a negative libusb code; LIBUSB_ERROR_INVALID_PARAM
 * without a transfer when hDev is not an open connection).
 * HidD_GetFeature reads one report through devh into temp (hDev is not used)
 * and returns libusb's result; temp receives 32 zero bytes when the transfer
 * fails, and LIBUSB_ERROR_NO_DEVICE is returned without a transfer when no
 * connection is current. */
KORVAN_API int HidD_SetFeature(long hDev, unsigned char* temp, int len);
KORVAN_API int HidD_GetFeature(long hDev, unsigned char* temp, int len);

/* Long messages as report runs (marker 0x82 while more reports follow, 0x02
 * on the last). SetUsbMsg sends len bytes of sendBuffer to hDev and writes
 * 0x82 into sendBuffer[0] when len > 32; 0, or -15 when a report could not
 * be sent (hDev not open included).
 * GetUsbMsg receives one reply through devh (hDev is not used): getBuffer
 * must hold 65,535 bytes (the largest length a reply can announce); the data
 * length is stored in *getLen. Results: 0; -15 a transfer failed or moved
 * nothing; -16 reader stayed busy; -20 non-zero reader status; -100 unknown
 * marker (nothing copied, *getLen 0). */
KORVAN_API int SetUsbMsg(long hDev, unsigned char* sendBuffer, int len);
KORVAN_API int GetUsbMsg(long hDev, unsigned char* getBuffer, unsigned int* getLen);

/* Connection. dev is not examined (callers pass "USB1"). ICC_Reader_Open
 * opens the first present reader of 422F:4771, 072B:90D8, 40C0:C0D0
 * (vendor:product); ICC_Reader_Open1 the one given (note the argument order:
 * product ID first); ICC_Reader_KeyboardOpen the keyboard-mode reader
 * 072F:90D5. Each open creates its own libusb context (informational log
 * level: libusb may print its own messages on standard error), takes
 * interface 0 from the kernel driver and makes the connection current.
 * Open returns the reader handle (> 0), -1 when no such reader is present,
 * or a negative libusb code when libusb_init or the interface claim fails.
 * What open prints on failure: "libusb_init" (perror, standard error);
 * "libusb_get_device_list <line>" (standard output; the open goes on);
 * "libusb_open_device_with_pid_vid: <reason>" (perror) and
 * "libusb_open_device_with_pid_vid err <line>" (standard output);
 * "libusb_claim_interface: <reason>" (perror) and
 * "libusb_claim_interface err <line>" (standard output). <line> is a source
 * line number, not an error code.
 * ICC_Reader_Close hands interface 0 back to the kernel driver, resets the
 * device and ends the connection's context: 0; -1 when the handle is not an
 * open connection; the negative libusb code when the interface cannot be
 * released (the connection stays open). It prints "Error releasing
 * interface: <reason>", "Error attaching kernel driver: <reason>" and
 * "Error resetting device: <reason>" to standard error on those failures
 * (the last two do not stop the close). */
KORVAN_API long ICC_Reader_Open(char* dev);
KORVAN_API long ICC_Reader_Open1(char* dev, unsigned int pid, unsigned int vid);
KORVAN_API long ICC_Reader_KeyboardOpen(char* dev);
KORVAN_API long ICC_Reader_Close(long ReaderHandle);

/* Device utilities. Failures common to those taking a handle: -12 the
 * handle is not open, -15 the request could not be sent.
 * ICC_PosBeep sounds the beeper (time in the reader's unit) and makes the
 * reader the current connection; 0 whatever the reader answers.
 * ICC_Reader_GetDeviceVersion, Dev_ReadXuliehao and iReadDevUid write the
 * reply bytes to VDate, IdNo and pOutInfo without a terminator: pass zeroed
 * buffers of 100 bytes (longer replies are cut at 100 bytes). Results: 0;
 * -100 malformed reply header (or no reply); the reader's non-zero status
 * byte. iReadDevUid opens "USB1" itself and closes it again; when no reader
 * opens it writes "读卡器连接错误" and its NUL (22 bytes) to pOutInfo and
 * returns -11.
 * ICC_SetTianxian selects the antenna (type passed on unchanged): 0, or -1
 * when the reader answers a non-zero status. */
KORVAN_API long ICC_PosBeep(long ReaderHandle, unsigned char time);
KORVAN_API long ICC_Reader_GetDeviceVersion(long ReaderHandle, char* VDate);
KORVAN_API long Dev_ReadXuliehao(long ReaderHandle, char* IdNo);
KORVAN_API long iReadDevUid(char* pOutInfo);
KORVAN_API long ICC_SetTianxian(long ReaderHandle, int ttype);
/* "LogSFZ.txt" in the working directory: WMsg appends the NUL-terminated
 * msg; RMsg reads the first 19 bytes into msg (19 bytes, no terminator
 * added), or writes eighteen '0' and a NUL when the file is missing. */
KORVAN_API void WMsg(char* msg);
KORVAN_API void RMsg(char* msg);

/* == link: end == */

/* == contact: begin == */

#ifndef __cplusplus
#include <stdbool.h>
#endif

/* Result codes of the contact-card functions (besides the link codes). */
#define KORVAN_E_NO_SW (-21)   /* the card's answer ends in no status word (fewer than two
                                  bytes, or an SW1 outside 61..6F and 90..9F) */
#define KORVAN_E_BAD_HEX (-22) /* a command text holds a character that is not a hex digit */

/* Slot numbers (ICC_Slot_No): 0x01 the user card, 0x11..0x14 SAM slots 1..4.
 * Cold power-on also knows 0x21..0x24; the wide-slot exchange also knows
 * 0x21, 0x22 and 0x31..0x34. */

/* When true (the default), power-on negotiates a faster speed with the card
 * (PPS) when its answer to reset offers one, then sets the reader's ETU.
 * Clear it to keep every card at its default speed. */
KORVAN_API extern bool _bpps;

/* Card status of a slot: 0 a card is present, -2 no card, -3 reader status 1,
 * -100 malformed reply (or no reply), -15 the command could not be sent,
 * -12 bad handle. */
KORVAN_API long ICC_Reader_GetStatus(long ReaderHandle, unsigned char ICC_Slot_No);
/* Cold / warm reset. The answer to reset goes to Response (at most 28 bytes,
 * no terminator); the result is its length. Only the reply's status byte is
 * judged. -4 no card or no answer (non-zero reader status), -1 the card
 * refused the speed negotiation (the reader's ETU is left unchanged; reset
 * the card again, or clear _bpps), -15 the command could not be sent or its
 * reply not read, -12 bad handle.
 * Speed negotiation: when the ATR offers TA1 (and historical bytes), a PPS
 * FF 10 TA1 PCK goes to the card through ICC_Reader_Application (unless TD1
 * announces TA2: specific mode, no PPS) and the reader's ETU is set to TA1.
 * With TD1 the card's answer is not examined; without TD1 and a TA1 whose
 * low nibble is 2, 3, 4 or 8, an answer whose first byte is not FF and whose
 * second byte has a non-zero low nibble is a refusal (-1). A cold reset of
 * slots 0x21..0x24 is not negotiated (the PPS and the ETU command cannot
 * address them); any other slot is negotiated on the slot byte it was reset
 * on (0x00 for a slot the reset does not know). */
KORVAN_API long ICC_Reader_pre_PowerOn(long ReaderHandle, unsigned char ICC_Slot_No, unsigned char* Response);
KORVAN_API long ICC_Reader_hot_PowerOn(long ReaderHandle, unsigned char ICC_Slot_No, unsigned char* Response);
/* 0 done, the reader's non-zero status byte, -1 malformed reply (or no
 * reply), -15 the command could not be sent, -12. */
KORVAN_API long ICC_Reader_PowerOff(long ReaderHandle, unsigned char ICC_Slot_No);
/* Sets protocol and ETU (TA1 format: F index high nibble, D index low
 * nibble) for the slot. No reply is read; 0 (or -12). */
KORVAN_API long ICC_SetCpuETU(long ReaderHandle, unsigned char ICC_Slot_No, unsigned char cpupro, unsigned char cpuetu);

/* One APDU (Lenth_of_Command_APDU bytes of Command_APDU) to a powered card:
 * the response (data + SW1 SW2) goes to Response_APDU, which must hold
 * 65,535 bytes unless the caller knows the answer is shorter; the result is
 * its length. The APDU may be up to 65,532 bytes. Failures: -12 bad handle, -15 transfer failed, -16 reader stayed
 * busy, -18 APDU too long to frame (or a negative length), -20 reader status
 * (no card, card did not answer), -100 malformed reply.
 * ICC_Reader_Application82 waits 5 ms before reading the reply;
 * ICC_Reader_ApplicationBE knows the wide slot table and never polls a busy
 * reader (busy ends the exchange with -20). */
KORVAN_API long ICC_Reader_Application(long ReaderHandle, unsigned char ICC_Slot_No, long Lenth_of_Command_APDU,
                                       unsigned char* Command_APDU, unsigned char* Response_APDU);
KORVAN_API long ICC_Reader_Application82(long ReaderHandle, unsigned char ICC_Slot_No, long Lenth_of_Command_APDU,
                                         unsigned char* Command_APDU, unsigned char* Response_APDU);
KORVAN_API long ICC_Reader_ApplicationBE(long ReaderHandle, unsigned char ICC_Slot_No, long Lenth_of_Command_APDU,
                                         unsigned char* Command_APDU, unsigned char* Response_APDU);

/* Hex-string APDU commands. cmd: pairs of hex digits (either case, a
 * trailing odd digit is ignored). 61xx answers are completed with GET
 * RESPONSE, 6Cxx answers are sent again with the right length. A final
 * status word other than 90xx/61xx is returned as SW1 * 256 + SW2.
 * Hex forms write the whole answer as upper-case hex text with a NUL
 * (Response needs 5,000 bytes; answers over 2,499 bytes are refused) and
 * return 0. Byte forms copy the answer data without SW1 SW2 and without a
 * terminator (OutData needs 298 bytes; answers over 300 bytes are refused)
 * and return the data length. Outputs are written only on success.
 * ExcuteICC, ExcutePSAM, ExcuteICCASC and ExcuteICCPIN use
 * ICC_Reader_Application (user card, SAM 1, user card, user card);
 * ExcuteICCPSAM and ExcuteICCPSAMASC use ICC_Reader_ApplicationBE (SAM 1);
 * the PICC members use PICC_Reader_Application. PICCExcuteICC prints
 * "start2" (no newline) to standard output when the card's first answer is
 * 61xx.
 * Failures follow one rule, whatever the cause: the command is not hex
 * (-22) or too long to frame (-18), the handle is bad (-12), a transfer
 * failed (-15), the reader stayed busy (-16), the card asked for more time
 * too often (-41), the reader answered a status (-20) or a malformed reply
 * (-1, -100), the answer has no status word (-21) or does not fit the
 * member's buffer (-17). ExcuteICC returns that code itself for its first
 * exchange and the GET RESPONSE that completes it, and 1000 on its
 * repeat-with-length path (the 6Cxx re-send and what follows it). Every
 * other member returns its own code for every failure: ExcutePSAM 1001;
 * ExcuteICCPSAM and PICCExcuteICC 1000; ExcuteICCASC -1002;
 * ExcuteICCPSAMASC and PICCExcuteICCASC 1002; the PIN forms 1000. */
KORVAN_API int chartoint22(char c); /* 0..15 for a hex digit, 1000 otherwise */
KORVAN_API int ExcuteICC(long ReaderHandle, char* cmd, char* Response);
KORVAN_API int ExcutePSAM(long ReaderHandle, char* cmd, char* Response);
KORVAN_API int ExcuteICCPSAM(long ReaderHandle, char* cmd, char* Response);
KORVAN_API int PICCExcuteICC(long ReaderHandle, char* cmd, char* Response);
KORVAN_API int ExcuteICCASC(long ReaderHandle, char* cmd, char* OutData);
KORVAN_API int ExcuteICCPSAMASC(long ReaderHandle, char* cmd, char* OutData);
KORVAN_API int PICCExcuteICCASC(long ReaderHandle, char* cmd, char* OutData);
/* PIN forms: one exchange, no completion. 0 PIN accepted; 1..15 wrong PIN
 * with that many tries left (63Cx); 99 (0x63) wrong PIN with no tries left
 * or no count; any other status: its SW1 (105 for 69xx); 1000 the exchange
 * failed, the answer has no status word, or the command is not hex. */
KORVAN_API int ExcuteICCPIN(long ReaderHandle, char* cmd);
KORVAN_API int PICCExcutePIN(long ReaderHandle, char* cmd);

/* Serial-style interface over one process-wide connection (rHandle).
 * CardType: 0 user card, 1 SAM 1, 2 SAM 2, anything else a slot number.
 * OpenComm opens "USB1" into rHandle (Comm and Baud are not used): 0, or
 * -100 when no reader opens (rHandle then holds the open's negative code;
 * the open prints why). CloseComm closes rHandle. */
KORVAN_API extern long rHandle;
KORVAN_API int OpenComm(int Comm, int Baud);
KORVAN_API void CloseComm(void);
/* Cold reset of the card type's slot (ICC_Reader_pre_PowerOn on rHandle);
 * ATR needs 28 bytes. Prints "CardType:<slot> rHandle:<handle> <line> " and
 * a newline to standard output before and after the reset (<line> is a
 * source line number). Returns the power-on result. */
KORVAN_API int ResetCard(unsigned char CardType, unsigned char* ATR);
/* One APDU on rHandle: CLA INS P1 P2 L_in, followed by L_in bytes of data_in
 * except for INS 84, B0, B2 and C0 (L_in is Le there and the APDU is the
 * five bytes). Le is not used. data_out (3,000 bytes) receives the whole
 * answer, status word included; *L_out the answer's length minus 2 (the
 * length itself when it is 2 or less, its low byte); *ad_SW1 and *ad_SW2
 * the status word. 0, or -20 when the exchange failed (every cause) or the
 * answer had no status word. */
KORVAN_API int SendInAndOutAPDU(unsigned char CardType, unsigned char CLA, unsigned char INS, unsigned char P1,
                                unsigned char P2, unsigned char L_in, unsigned char* data_in, int Le,
                                unsigned char* L_out, unsigned char* data_out, unsigned char* ad_SW1,
                                unsigned char* ad_SW2);

/* == contact: end == */

/* == contactless: begin == */

/* Result codes of the contactless operations (besides the link's). */
#define KORVAN_E_MIFARE (-14)     /* Mifare: sector above 39, value above 0xFFFFFFFF, reader
                                     error on a value operation, or not a valid value block */
#define KORVAN_E_WTX_LIMIT (-41)  /* the card asked for more time over 1000 times in a row for
                                     one APDU; the exchange was abandoned */

/* ISO 14443 block-protocol state shared by the contactless APDU exchange:
 * _FLAG alternates 0/1 with every 0x86 frame sent and is cleared by the two
 * power-on operations; flagLong is 1 only while a waiting-time extension
 * request is being answered, longtimedata[0..1] then hold its two bytes. */
KORVAN_API extern unsigned char _FLAG;
KORVAN_API extern unsigned char flagLong;
KORVAN_API extern unsigned char longtimedata[3];

/* ISO 14443 activation. Results: 0, or the reader's status byte (1..255,
 * callers take any non-zero result as "no card"), -12 the handle is not
 * open, -1 (-100 for request and anticollision) malformed reply or no reply,
 * -15 the command could not be sent (RF control: also no reply).
 * PICC_Reader_Request does not check the handle (an invalid one cannot reach
 * the reader and gives -15). */
KORVAN_API int PICC_Reader_SetTypeA(long ReaderHandle);
KORVAN_API int PICC_Reader_SetTypeB(long ReaderHandle);
KORVAN_API int PICC_Reader_Request(long ReaderHandle);
/* uid receives the UID without a terminator: the count the reader announces,
 * at most 10 bytes (the longest ISO 14443 UID); pass 10 bytes. */
KORVAN_API int PICC_Reader_anticoll(long ReaderHandle, unsigned char* uid);
KORVAN_API int PICC_Reader_Select(long ReaderHandle);
KORVAN_API int PICC_Reader_Select1(long ReaderHandle);
/* RF field control; the low byte of flag goes to the reader unchanged (its
 * meaning is the reader's). 0 or the reader's status. */
KORVAN_API long PICC_Reader_RFControl(long ReaderHandle, short flag);
/* Activation answer into Response (at most 28 bytes, all one report holds;
 * pass 28 bytes). Returns its length (>= 0), -12, -1 malformed reply or no
 * reply, -20 the reader's status was non-zero, -15 the command could not be
 * sent. */
KORVAN_API int PICC_Reader_PowerOnTypeA(long ReaderHandle, unsigned char* Response);
KORVAN_API int PICC_Reader_PowerOnTypeB(long ReaderHandle, unsigned char* Response);

/* One APDU to the activated contactless card. Returns the response length
 * (data + SW1 SW2) written to Response_APDU; Response_APDU must hold 65,535
 * bytes (the longest response a reply can announce) unless the caller knows
 * the card answers less. Waiting-time extension requests of the card are
 * answered, up to 1000 in a row (then KORVAN_E_WTX_LIMIT).
 * Results: >= 0 length; -12 handle not open; -1 malformed or missing reply, or a
 * negative length / null buffer; -15 a transfer failed; -18 APDU longer than
 * 65,532 bytes; -20 the reader's status was non-zero; -41. */
KORVAN_API int PICC_Reader_Application(long ReaderHandle, long Lenth_of_Command_APDU,
                                       unsigned char* Command_APDU, unsigned char* Response_APDU);

/* Mifare Classic, after request / anticollision / select. Mode is the
 * authentication command (0x60 key A, 0x61 key B), SecNr 0..39, PassWord the
 * six key bytes; Addr is the absolute block number. Data: 16 bytes.
 * Authentication: 0, -14 sector above 39 (nothing sent), -1 malformed reply,
 * or the reader's status. Read/Write: 0, -100 malformed reply, or the
 * reader's status. Value operations: 0, -1 malformed reply, -14 value above
 * 0xFFFFFFFF (nothing sent), reader error, or (Readval) not a value block.
 * All: -12 the handle is not open, -15 the command could not be sent; a
 * reply that never came reads as a malformed one. value (Readval): the
 * 32-bit value. */
KORVAN_API int PICC_Reader_Authentication_Pass(long ReaderHandle, unsigned char Mode, unsigned char SecNr,
                                               unsigned char* PassWord);
KORVAN_API int PICC_Reader_Read(long ReaderHandle, unsigned char Addr, unsigned char* Data);
KORVAN_API int PICC_Reader_Write(long ReaderHandle, unsigned char Addr, unsigned char* Data);
KORVAN_API int PICC_Reader_Readval(long ReaderHandle, unsigned char Addr, unsigned long* value);
KORVAN_API int PICC_Reader_Initval(long ReaderHandle, unsigned char Addr, unsigned long value);
KORVAN_API int PICC_Reader_Increment(long ReaderHandle, unsigned char Addr, unsigned long value);
KORVAN_API int PICC_Reader_Decrement(long ReaderHandle, unsigned char Addr, unsigned long value);
/* Does nothing; returns 0. */
KORVAN_API long ICC_M1sleckt(long ReaderHandle);
/* The card's serial number (anticollision) into buf (10 bytes), without a
 * terminator. Returns the count, -12, -1 malformed reply, -20 reader error,
 * -15 the command could not be sent. */
KORVAN_API int ICC_M1Uid(long ReaderHandle, unsigned char* buf);
/* The first four serial-number bytes, first byte least significant, as ten
 * decimal digits and a terminator in num (11 bytes). -1 (num untouched) when
 * the number equals the one stored in "LogSFZ.txt" (see RMsg); otherwise 0
 * or a negative ICC_M1Uid result. */
KORVAN_API int ICC_M1GetUid(long ReaderHandle, char* num);
/* Request, anticollision, select, key-A authentication of sector 0 with the
 * library's key (FF FF FF FF FF FF), read of block 1. webJson (64 bytes)
 * receives "M1data:" + 32 hex digits + " uid:" + 8 hex digits and 0 is
 * returned; "无卡" and -11 when no card answers; "读卡失败" and -1 when the
 * authentication or the read fails; -12 (nothing written) for a bad handle. */
KORVAN_API int ReadMKWeb(long ReaderHandle, char* webJson);

/* ISO 15693. Each returns 0 with the reader's answer (its announced count,
 * at most 28 bytes) in Response_APDU, which must hold 28 bytes and is left
 * untouched when the answer is empty; the reader's status byte (positive);
 * -12 handle not open; -15 the command could not be sent or its reply not
 * read.
 * data of PICC_Reader_15693_Write: 4 bytes. data of PICC_Reader_API and
 * PICC_Reader_DSFID: data[0] 0 sets the value in data[1]; any other data[0]
 * is sent alone (lock). */
KORVAN_API long PICC_Reader_Inventory(long ReaderHandle, unsigned char* Response_APDU);
KORVAN_API long PICC_Reader_15693_Read(long ReaderHandle, unsigned char blk_add, unsigned char* Response_APDU);
KORVAN_API long PICC_Reader_15693_Write(long ReaderHandle, unsigned char blk_add, unsigned char* data,
                                       unsigned char* Response_APDU);
KORVAN_API long PICC_Reader_API(long ReaderHandle, unsigned char* data, unsigned char* Response_APDU);
KORVAN_API long PICC_Reader_DSFID(long ReaderHandle, unsigned char* data, unsigned char* Response_APDU);
KORVAN_API long PICC_Reader_LockDataBlock(long ReaderHandle, unsigned char blk_add, unsigned char* Response_APDU);
KORVAN_API long PICC_Reader_SystemInfor(long ReaderHandle, unsigned char* Response_APDU);
/* Inventory and read of block 1 as one text in webJson (80 bytes):
 * "15693寻卡数据:" + 16 hex digits + " 15693读取01块数据为:" + 8 hex digits,
 * 0; on failure "15693卡复位失败" or "15693卡读取失败" and -1; -12 for a bad
 * handle (nothing written). */
KORVAN_API int Read15693KWeb(long ReaderHandle, char* webJson);

/* == contactless: end == */

/* == idcard: begin == */

/* Identity card: the reader's identity-card module reads the card by itself
 * (find, select, read); the library decodes the card's text into an IDINFO
 * record and hands the packed photo to the outside photo library "libwlt.so"
 * (loaded on demand; without it no bitmap file is written and everything that
 * needs no bitmap works).
 * Printing: AnalysisID and readCard print the lines AnalysisID lists on
 * standard output; the entry points that open the reader themselves print
 * what ICC_Reader_Open and ICC_Reader_Close print; nothing else here prints.
 * When memory runs out a function returns -1 (readCard 431004, GetCardInfo
 * and writePhoto_dyna 0, the Base64 encoders a null pointer, base64_decode
 * 0), never an exception. */

/* Results of the identity-card operations. */
#define KORVAN_ID_NO_CARD 244            /* no card in the field ("无卡") */
#define KORVAN_ID_BAD_HANDLE 245         /* reader handle less than 1 ("读卡器连接错") */
#define KORVAN_ID_READ_FAILED 252        /* the module could not select or read the card */
#define KORVAN_ID_READCARD_OK 131001     /* readCard: card read into IdInfo */
#define KORVAN_ID_READCARD_FAILED 431004 /* readCard: card not read or not decoded */

/* The identity-card module's read reply: a two-byte module header, the card's
 * 256-byte text block (UCS-2 little-endian) and its 1024-byte packed photo. */
#define KORVAN_ID_TEXT_SIZE 256
#define KORVAN_ID_PHOTO_SIZE 1024
#define KORVAN_ID_REPLY_SIZE 1282
/* Room PICC_Reader_ID_Read needs in Response: longer replies are read off
 * the reader whole and cut to this many bytes. */
#define KORVAN_ID_RESPONSE_SIZE 1300
/* The photo library expands a packed photo into a bitmap file of at most
 * this many bytes. */
#define KORVAN_ID_BMP_MAX 40960

/* One decoded identity card. Text fields are NUL-terminated UTF-8; a card
 * text too long for its field is cut at a character boundary. The layout is
 * fixed: 8316 bytes, Photo at offset 850, nisFig at 8312. */
typedef struct IDINFO {
  char name[50];         /* Chinese name */
  char ENfullname[130];  /* English name (foreign cards) */
  char sex[10];          /* "男", "女" or "其他" */
  char people[20];       /* ethnic group (resident card) */
  char address[200];
  char birthday[50];     /* YYYYMMDD */
  char signdate[50];     /* validity start, YYYYMMDD */
  char validterm[50];    /* validity end, YYYYMMDD or the card's text (e.g. "长期") */
  char number[40];       /* card number */
  char organs[50];       /* issuing authority; related-items field of "Y" cards */
  char Nationality[200]; /* three-letter code ("I", "Y") */
  unsigned char Photo[1024]; /* Base64 of the photo bitmap file (AnalysisID) when the text
                                and its terminator fit, a file of at most 765 bytes;
                                otherwise empty (the file at imagePath holds the photo) */
  char Other[200];       /* not filled */
  char BaseData[5000];   /* Base64 of the 1024-byte packed photo (readIDCard), 1368 characters */
  char passNu[24];       /* pass number ("J"), former card number ("Y") */
  char signCount[8];     /* number of issues ("J"), of renewals ("Y") */
  char certVersion[20];  /* card version ("I") */
  char certType[10];     /* "I", "Y", "J", or the character a resident card holds there */
  char samNu[128];       /* not filled */
  char figData[1048];    /* fingerprint block, 1024 bytes (AnalysisID) */
  int nisFig;            /* 1 when the card carries fingerprints */
} IDINFO;

/* The record filled by readCard and read by GetCardInfo. */
KORVAN_API extern IDINFO IdInfo;
/* Secure-access-module text returned by GetCardInfo index 115 (empty). */
KORVAN_API extern unsigned char g_chSAM[128];
/* Exported for applications; the library does not use it. */
KORVAN_API extern int g_nIs0501;
/* Bitmap file used by AnalysisID, initially "./libwlt1.bmp". */
KORVAN_API extern char imagePath[256];
/* The Base64 alphabet (RFC 4648, "=" padding). */
KORVAN_API extern const char* const base64char;

/* Identity-card module commands (find, select, read), in that order.
 * Request: 0 card found, -2 no card. Select: 0 selected, -2 the module
 * answered 1. Both give -2 when the reader does not answer at all, -15 when
 * the command could not be sent.
 * Read: 0 with the reply in Response (KORVAN_ID_RESPONSE_SIZE bytes), or the
 * long-message code (-15, -16, -20, -100 for a reply with neither run
 * marker). All: -12 for a handle that is not open. */
KORVAN_API long PICC_Reader_ID_Request(long ReaderHandle);
KORVAN_API long PICC_Reader_ID_Select(long ReaderHandle);
KORVAN_API long PICC_Reader_ID_Read(long ReaderHandle, unsigned char* Response);
/* Hex dump (upper case, NUL-terminated) of the text block into GenData (513
 * bytes) and of the packed photo into PicData (2049 bytes). 0; -2 no card
 * ("无卡" in GenData); -4 select or read failed; -12 bad handle. */
KORVAN_API long ReadIDMsgTest(long ReaderHandle, char* GenData, char* PicData);

/* Runs find, select and read and decodes the card into *pIdInfo (cleared
 * first; Photo stays empty, BaseData holds the packed photo's text); the
 * photo is expanded into "./libwlt1.bmp" when the photo library is present.
 * 0; 245 bad handle and 244 no card (message in pszError, 19 bytes); 252
 * select or read failed, or a reply too short to hold the text and the photo
 * (no message). */
KORVAN_API int readIDCard(long ReaderHandle, IDINFO* pIdInfo, char* pszError);
/* Decodes a block of header (6 bytes), text (256), photo (1024) and
 * fingerprints (1024; Response1 holds 2310 bytes) into *pIdInfo (cleared
 * first; figData receives the fingerprint block) and expands the photo into the bitmap
 * file named by imagePath, which is left in place with the whole photo.
 * Photo receives the file's Base64 text when the text and its terminator fit
 * its 1024 bytes (a file of at most 765 bytes) and stays empty otherwise.
 * Deletes "./zp.bmp". Prints "imagePath = <file>" and "base64 str
 * length:<n>" (n the length of the whole text, stored or not), or "file open
 * file", "file read failed", "malloc failed" on failure. 0; -1 the bitmap
 * could not be produced (no photo library, or it refused the photo) or read
 * back. chErrorMsg is not written. */
KORVAN_API int AnalysisID(unsigned char* Response1, IDINFO* pIdInfo, char* chErrorMsg);

/* Photo library entry point: packed photo, its length, a 40960-byte output
 * buffer, the output length. Returns 1 on success. */
typedef int (*wltdecode_t)(unsigned char*, int, unsigned char*, int*);
/* Expands the 1024-byte packed photo with "libwlt.so" (loaded on each call)
 * and writes the bitmap file image_file. Always returns 0; without the photo
 * library, or when it fails, no file is written. bmpfileData is not used. */
KORVAN_API int writePhoto_dyna(unsigned char* photo, unsigned char* bmpfileData, const char* image_file);
/* Base64 of binlength bytes into base64 (4 * ceil(binlength / 3) + 1 bytes),
 * NUL-terminated. Returns a null pointer. */
KORVAN_API char* base64_encode(const unsigned char* bindata, char* base64, int binlength);
/* The same text in a buffer from malloc of (binlength * 4) / 3 + 4 bytes
 * (release it with free). NULL when memory is short, when binlength is
 * negative or above INT_MAX / 4 (536,870,911: the buffer size would not fit
 * an int), or when bindata is NULL with a positive binlength. */
KORVAN_API char* base64_encode1(const unsigned char* bindata, int binlength);
/* Decodes NUL-terminated Base64 text; returns the number of bytes written to
 * bindata (3 per group of four characters, fewer for a final group with "="
 * or a short final group), so bindata needs 3 * ceil(strlen(base64) / 4)
 * bytes at most. Characters outside the alphabet decode as all ones. No
 * terminator is written. */
KORVAN_API int base64_decode(const char* base64, unsigned char* bindata);
/* a + b (wrapping on overflow). */
KORVAN_API int add(int a, int b);

/* Entry points. Output sizes: pName and pDepartment 46 bytes, pAddress 106,
 * pSex 7, pNation 13, wltData 1024; pBirth (8), pCertNo (18) and pExpire (8)
 * get no terminator: clear them first; pErrMsg 7 bytes. 0; 244 no card
 * ("无卡" in pErrMsg), also for a handle that is not an open connection
 * (nothing is sent then); 252 select or read failed. pBmpFile is not used;
 * no file is written. */
KORVAN_API int PICC_Reader_ReadIDMsg(long pReaderHandle, const char* pBmpFile, char* pName, char* pSex,
                                     char* pNation, char* pBirth, char* pAddress, char* pCertNo,
                                     char* pDepartment, char* pExpire, unsigned char* wltData,
                                     char* pErrMsg);
/* The record's fields, each output as large as its IDINFO field. 0 or
 * readIDCard's code (nothing written). */
KORVAN_API int readSFZWeb(long ReaderHandle, char* pCertType, char* pName, char* pSex, char* pNation,
                          char* pBirthday, char* pAddress, char* pCardno, char* pAgency, char* pSigndate,
                          char* pVaildterm, char* pENfullname, char* pNationality, char* pCertVersion,
                          char* pPassNu, char* pSignCount);
/* One JSON text for the card type (Webjson: 2048 bytes); on failure
 * {"error":"<message>"} and readIDCard's code. Quotes, backslashes and
 * control characters in card text are escaped. */
KORVAN_API int readSFZWeb1(long ReaderHandle, char* Webjson);
/* Open "USB1", read, close. pOutInfo (520 bytes): name|sex|people|birthday|
 * address|number|organs|signdate|validterm|. 0; -11 no reader
 * ("读卡器连接错" in pErrMsg, 19 bytes); readIDCard's code ("无卡" in
 * pErrMsg). */
KORVAN_API long iReadIdentityCard(char* pOutInfo, char* pErrMsg);
/* Open "USB1", read, close. Dest (2560 bytes): number^name^certType^sex^
 * people^birthday^address^organs^signdatevalidterm^BaseData^ENfullname^
 * passNu^Nationality^ (validity start and end run together; BaseData is the
 * packed photo's Base64 text, 1368 characters). 0; -11 no reader
 * ("读卡器连接失败"); -2 card not read (readIDCard's message, possibly
 * empty). */
KORVAN_API int iReadSFZ(char* Dest);

/* Second interface: the card is read once into IdInfo, then fetched by index.
 * OpenDevice, CloseDevice and getDeviceStatus do nothing and return 0. */
KORVAN_API int OpenDevice(int Port, char* pszError);
KORVAN_API int CloseDevice(char* pszError);
KORVAN_API int getDeviceStatus(char* pszMsg);
/* Opens "USB1", reads the card through AnalysisID into IdInfo, closes. The
 * photo is the bitmap file named by imagePath (see AnalysisID); without the
 * photo library "libwlt.so" no card is taken ("analysis ID failed"). The
 * module read carries no fingerprints: nisFig is 0.
 * 131001 "read card success"; 431004 "read card failed" or "analysis ID
 * failed" (pszMsg: 20 bytes). */
KORVAN_API int readCard(char* pszMsg);
/* One field of IdInfo by index (0 name, 1 sex, 2 people, 3 birthday,
 * 4 address, 5 number, 6 organs, 7 signdate, 8 validterm, 9 empty, 11 Photo,
 * 100 ENfullname, 102 Nationality, 112 certType, 113 certVersion,
 * 114 fingerprints (1024 bytes) or empty and "此身份证无指纹信息" in pszError
 * (28 bytes), 115 g_chSAM, 116 passNu, 117 signCount, 151 sixteen '0');
 * other indexes write nothing. value must hold the field it names (its IDINFO
 * size, 128 bytes for g_chSAM, 17 for index 151); index 11 gives the whole
 * Base64 text or an empty string, never a cut text. Always 0. */
KORVAN_API int GetCardInfo(int index, char* value, char* pszError);

/* == idcard: end == */

/* == text: begin == */

/* Text encoding: GB2312 and UCS-2 card text to UTF-8, UTF-8 / UTF-16.
 * Nothing here prints, except the UTF-8 / UTF-16 conversions where stated.
 * Outputs are never written past the sizes given below. */

/* GB2312 table in two parallel columns: entries 0..7444 hold every GB2312
 * character in the code page 936 mapping, sorted by ascending Unicode value;
 * lGb2312[i] is the two-byte code (first byte high, e.g. 0xB0A1) and
 * lUnicode[i] its Unicode value. Entries 7445..7999 are zero. Read-only. */
KORVAN_API extern const long lUnicode[8000];
KORVAN_API extern const long lGb2312[8000];

/* "Three-byte form" of a 16-bit value v: 0xE0|(v>>12), 0x80|((v>>6)&0x3F),
 * 0x80|(v&0x3F). It is UTF-8 for v >= 0x800; smaller values come out in the
 * over-long form (U+0041 gives E0 81 81, U+0000 gives E0 80 80). */

/* Value 0..15 of a hexadecimal digit (either case); 1000 for anything else. */
KORVAN_API int chartoint1(char c);
/* Writes the four binary digits of a hexadecimal digit ("0000".."1111") and a
 * terminator into Bstr (5 bytes) and returns 0; 1000 (nothing written) for
 * any other character. */
KORVAN_API int CtoB(char c, char* Bstr);
/* Unicode value of a GB2312 code such as 0xB0A1; 0 when it is not one. */
KORVAN_API long FindUnicode(long lgb2312);
/* 24 binary digits in Bstr -> 6 upper-case hexadecimal digits and a
 * terminator in Ascii (7 bytes); a group of four that is not binary ends the
 * text there. Returns 0. */
KORVAN_API int Format(char* Bstr, char* Ascii);
/* Three-byte form of cUnicode into Ascii[0..2], no terminator. Only values up
 * to 0xFFFF are meaningful (a larger value uses its first four hexadecimal
 * digits). Returns 0. */
KORVAN_API int TurnAscii(long cUnicode, char* Ascii);
/* One GB2312 character given as four hexadecimal digits ("B0A1") into its
 * three-byte form in UAscii[0..2], no terminator; E0 80 80 when the digits
 * are not a GB2312 character. */
KORVAN_API void U2A(char* Gb2312, char* UAscii);
/* UCS-2 text (little-endian, len bytes) into three bytes per character:
 * a digit becomes two spaces and the digit, anything else its three-byte
 * form; a space ends the text. Des needs 3 * (len / 2) bytes, zeroed by the
 * caller (no terminator is written). Returns the value of the first
 * character (0 when len < 2). `start` is not used. */
KORVAN_API int UnicodeToAnsihc(unsigned char* Src, unsigned char* Des, int start, int len);
/* UCS-2 text held one byte per element of Src (len elements, at most 69
 * characters are used) into NUL-terminated multibyte text of the current
 * locale in Des (empty when a character cannot be converted). Des needs
 * 69 * MB_CUR_MAX + 1 bytes at most: 208 in a UTF-8 locale when every element
 * holds one byte (three bytes per character). Returns 0. `start` is not
 * used. */
KORVAN_API int UnicodeToAnsi(unsigned short* Src, char* Des, int start, int len);
/* Writes, from asc[0] on, the digit '0'..'9' for every byte 0xB0..0xB9 of
 * the NUL-terminated text E080 (the second bytes of the GB2312 full-width
 * digits); no terminator: asc needs one byte per such byte, strlen(E080) at
 * most, cleared by the caller. Returns 0. */
KORVAN_API int E080(char* E080, char* asc);
/* iconv conversion of inlen bytes into outbuf (outlen bytes, cleared first;
 * NUL-terminated when the result is shorter). 0, or -1 when the converter
 * cannot be opened or the input is invalid, incomplete or does not fit. */
KORVAN_API int code_convert(char* from_charset, char* to_charset, char* inbuf, int inlen,
                            char* outbuf, int outlen);
/* code_convert from "utf-8" to "gb2312". */
KORVAN_API int u2g(char* inbuf, int inlen, char* outbuf, int outlen);

/* UTF-8 / UTF-16 conversion. */
typedef unsigned char UTF8;
typedef unsigned short UTF16;
typedef unsigned int UTF32;
typedef unsigned char boolean;

typedef enum {
  conversionOK = 0,     /* conversion successful */
  sourceExhausted = 1,  /* partial character in source, but hit end */
  targetExhausted = 2,  /* insufficient room in target for conversion */
  sourceIllegal = 3,    /* source sequence is illegal/malformed */
  conversionFailed = 4  /* null source or target */
} ConversionResult;

typedef enum {
  strictConversion = 0,
  lenientConversion = 1 /* surrogates and out-of-range values become U+FFFD
                           (UTF-8 input) or are passed through (UTF-16 input) */
} ConversionFlags;

/* Whether the `length` bytes at source form one well-formed UTF-8 sequence.
 * Rejections print an "ERR, isLegalUTF8..." line on standard output. */
KORVAN_API boolean isLegalUTF8(const UTF8* source, int length);
/* NUL-terminated UTF-8 text into UTF-16 units; outLen is the target's size
 * in bytes (at most 2 bytes per source byte). No terminator is written
 * (clear the target first); units converted before a failure stay. Every
 * rejection prints an "ERR, Utf8_To_Utf16..." line on standard output, after
 * isLegalUTF8's own line where that judged the sequence. */
KORVAN_API ConversionResult Utf8_To_Utf16(const UTF8* sourceStart, UTF16* targetStart,
                                          size_t outLen, ConversionFlags flags);
/* UTF-16 units up to the first zero unit into UTF-8; outLen is the target's
 * size in bytes (at most 3 bytes per unit, 4 per surrogate pair). No
 * terminator is written (clear the target first); units converted before a
 * failure stay. Returns a ConversionResult value. Prints only for a null
 * pointer ("ERR, Utf16_To_Utf8: ..."). */
KORVAN_API int Utf16_To_Utf8(const UTF16* sourceStart, UTF8* targetStart, size_t outLen,
                             ConversionFlags flags);

/* == text: end == */

/* == ssc: begin == */

/* Social security card: its social security application read over the
 * contact interface (user slot) or the contactless one (ISO 14443 Type A),
 * with the terminal authentication that version "3.00" cards require
 * through the PSAM in SAM slot 1; contactless cards without that
 * application are read through their alternative application.
 * Texts are UTF-8 with a terminator: the name is decoded from GB2312 (at
 * most 16 characters, 48 bytes), except the alternative application's name,
 * which is its 20 stored GB2312 bytes. A failure leaves the record outputs
 * as they were; a listed message goes to the message or output buffer, and
 * a failure listed without one leaves that buffer as it was.
 * Printing: a failing name read prints "EF06  00b2020420" (iReadCardBas,
 * readTSi, readTSiWeb); readTSi prints "0084-ERR" and "BFDE-47-ERR" where
 * stated; the contactless hex commands print "start2" when a card answers
 * 61xx; ReadSiCard, readTSi44, readTSi22 and PICC_Si print as listed. */

/* The standard read. Opens the reader ("USB1"), finds the card by iType (1
 * contact, 2 contactless, 3 contact then contactless, 4 contactless then
 * contact), reads it and closes the reader on every path. pOutInfo (512
 * bytes) receives the card record, each field followed by "|":
 *   areacode|ssn|cardno|icno|name|resetinfo|ver|date|term|psamno|psamcode|jsno|
 * (psamcode: the reader's serial number; psamno: the PSAM's number, only
 * for version "3.00" cards; jsno empty when the card has no EF0D record EA),
 * or from the alternative application thirteen fields of which ssn, cardno,
 * name, date, term and the sex ("男" or "女", last) are filled:
 *   |ssn|cardno||name|||date|term||||sex|
 * Results and messages: 0; -11 "读卡器连接错" (no reader); -2 "无卡" (no
 * card, iType outside 1..4, or no area code read); -1 "指令执行错误05" or
 * "?指令执行错误05" (EF05), "指令执行错误06" or "?指令执行错误06" (EF06),
 * "外部认证失败" (the card refused the authentication), "卡复位失败" (no
 * alternative application either), or no message (the authentication
 * exchange failed); -2201 "无PSAM卡"; -2203 "PSAM卡不支持SM4算法或SSSE算法";
 * -4 no message (the PSAM's key application); -11 no message (the name). A
 * leading "?" marks the interface tried second (and EF06 when iType 4 finds
 * a contactless card). */
KORVAN_API long iReadCardBas(int iType, char* pOutInfo);

/* The standard read on an open reader (left open): contact card first (its
 * whole ATR, at least 17 bytes, is the reset information), then
 * contactless. Outputs with their terminators: pAreaCode 7 bytes, pSsn 19,
 * pCardno 10, pIcno 33, pName 49, pResetinfo 57, pVer 5, pDate 9, pTerm 9,
 * pPsamno 13, pJsno 13. pOutInfo (64 bytes) receives only messages.
 * Results: 0; -1 "打开端口失败" (negative handle); -11 "fail" (contact ATR
 * shorter than 17 bytes); -2 "无卡"; -1 "指令执行错误05"/"?指令执行错误05",
 * "指令执行错误06"/"?指令执行错误06", "外部认证失败", "BFDE-47-ERR" (the PSAM
 * refused both diversification forms, contact), "PSAM卡复位失败" (no PSAM,
 * contact), "卡复位失败"; -2 (contact) or -2203 (contactless)
 * "PSAM卡不支持SM4算法或SSSE算法"; -2201 "无PSAM卡" (contactless); -4; -11
 * (the name); a failed authentication exchange gives its own negative code
 * on the contact interface and -1 on the contactless one, no message. */
KORVAN_API int readTSi(long ReaderHandle, char* pOutInfo, char* pAreaCode, char* pSsn, char* pCardno, char* pIcno,
                       char* pName, char* pResetinfo, char* pVer, char* pDate, char* pTerm, char* pPsamno,
                       char* pJsno);

/* The standard read of iReadCardBas (contact card first, then contactless,
 * the serial number as psamcode) on an open reader (left open), answered as
 * one line of JSON in pOutInfo (1024 bytes):
 *   {"bizcode":"3001","recode":"0","reinfo":"成功","body":{"iccardinfo":{
 *   "areacode":"..","jsno":"..","ssn":"..","cardno":"..","icno":"..",
 *   "name":"..","resetinfo":"..","ver":"..","date":"..","term":"..",
 *   "psamno":"..","psamcode":".."}}}
 * without line breaks; a quotation mark or backslash in a value is escaped
 * with a backslash. -1 (pOutInfo untouched) when the read fails. */
KORVAN_API int readTSiWeb(long ReaderHandle, char* pOutInfo);

/* Copies field ofset (from 1) of the "|"-separated record in ibuf (read up
 * to its terminator, at most 1024 bytes) into obuf, without a terminator
 * (pass a zeroed buffer as long as the longest field). A missing field (or
 * ofset < 1) copies nothing. Returns 0. */
KORVAN_API int GetMsg(char* ibuf, int ofset, char* obuf);

/* Contact read without the PSAM on an open reader. Data (256 bytes):
 * areacode|ssn|cardno|icno|name|ver|date|term| (term empty when the card
 * stores FFFFFFFF). Results: 0; the handle itself when it is negative, Msg
 * "打开串口失败"; -1 power-on failed ("复位失败" printed); -2 to -11 by
 * step, Msg the failing command (-2 "00A404000F7378312E73682EC9E7BBE1B1A3D5CF"
 * and "MF失败" printed, -3 "00A4020002EF05" and "EF05失败", -4
 * "EF05 00b2010412", -5 "EF05 00b207040B", -6 "EF05 00b2030406", -7
 * "EF05 00b2050406", -8 "EF05 00b2060406", -9 "00A4020002EF06" and
 * "EF06失败", -10 "EF06 00b2010414", -11 "EF06  00b2020420"). Msg: 64 bytes. */
KORVAN_API int ReadSiCard(long ReaderHandle, char* Data, char* Msg);
/* As ReadSiCard for cards of versions other than "3.00" (-100, nothing
 * written, for a "3.00" card); carddata 256 bytes. Messages are printed
 * only: 10001 power-on failed, 10002 the application, EF05, the version or
 * record 01 failed, then -3 to -11 as ReadSiCard. */
KORVAN_API int readTSi44(long ReaderHandle, char* carddata);
/* Diagnostic contact read that prints each step, with the terminal
 * authentication for "3.00" cards. carddata (128 bytes):
 * icno|cardno|ssn|name|sex|areacode (no separator after the last).
 * Results: 0; 10001 power-on failed; 10002 application, EF05, version or
 * record 01; 10003 no PSAM; -102 the PSAM refused a command; -1 the card
 * refused the authentication (or its exchange failed); 10004 a later file
 * or record; 9999 the name. */
KORVAN_API int readTSi22(long ReaderHandle, char* carddata);
/* The card number alone, contact card first, then contactless, on an open
 * reader. pCardno (32 bytes): the 9 characters, or a message. Results: 0;
 * -11 "读卡器连接错" (negative handle); -2 "无卡"; -1 "指令执行错误05",
 * "取MF失败" (contactless), or no message (contact application). */
KORVAN_API long iReadSiCardNo(long ReaderHandle, char* pCardno);
/* Contactless activation check: prints the activation answer in hex, a line
 * "ATR:", and its last 8 bytes in hex. Only ReaderHandle and pErrMsg (32
 * bytes) are used. Results: 0; -1 "打开端口失败" (negative handle) or
 * "社保卡复位失败"; -2 "PICC_Reader_SetTypeA ERR", "PICC_Reader_Request ERR",
 * "PICC_Reader_anticoll ERR" or "PICC_Reader_Select ERR". */
KORVAN_API int PICC_Si(long ReaderHandle, const char* pBmpFile, char* pName, char* pSex, char* pNation,
                       char* pBirth, char* pAddress, char* pCertNo, char* pDepartment, char* pExpire,
                       unsigned char* wltData, char* pErrMsg);

/* == ssc: end == */

/* == pin: begin == */

/* PIN pad. The reader (or a PIN pad of the same family) plays prompts and
 * collects a PIN from its keypad: a collection starts with the 6C request,
 * then the pad's report tells whether the keys are in (status 0), the
 * cardholder cancelled (status 3) or is still typing (any other status, 0xCC
 * among them). Keys come as values 0 to 9 or as the characters "0" to "9".
 * While waiting the library reads the pad every 200 ms (the first read
 * follows the request at once) and sleeps in between; when its budget of
 * ctime seconds is spent it sends the stop-waiting command (B3, flag 1).
 * Nothing of a PIN, nor any text made from one, is printed or logged.
 *
 * Failures common to the five taking a handle: -12 the handle is not open,
 * -15 a request could not be sent.
 * ICC_DispSound plays prompt `type` (nMode passed on): 0, or -20 when the pad
 * answers a non-zero status.
 * ICC_PassGet starts a collection (time: the pad's timeout in seconds; start
 * and stop passed on): 0 when the pad's first answer already holds the keys
 * (their count in *rlen, the keys in cpass without a terminator); -2 (and
 * *rlen 0) while the pad is collecting.
 * ICC_PassCheck reads the pad's report once, without a request: 0 with the
 * keys as above; -2 not finished (*rlen 0 when the pad said so); -3 the
 * cardholder cancelled (*rlen 0); -1 the report could not be read.
 * ICC_GetTimeOut tells the device that the host stopped waiting (flag 1 PIN
 * entry, 2 magnetic swipe): 0, or -2 when the device answers a non-zero
 * status.
 * ICC_GetInputPass starts a collection and waits ctime seconds for it: 0
 * (keys in cpass, count in *rlen), -3 cancelled, -2 timed out (after the
 * stop command), -1 a report could not be read, -15 the start request could
 * not be sent (no wait follows).
 * cpass of ICC_PassGet, ICC_PassCheck and ICC_GetInputPass must hold 255
 * bytes: the most keys a pad's count can announce (whatever it announces,
 * no more is written). */
KORVAN_API long ICC_DispSound(long ReaderHandle, unsigned char type, unsigned char nMode);
KORVAN_API long ICC_PassGet(long ReaderHandle, unsigned char* rlen, unsigned char time, unsigned char start,
                            unsigned char stop, unsigned char* cpass);
KORVAN_API long ICC_PassCheck(long ReaderHandle, unsigned char* rlen, unsigned char* cpass);
KORVAN_API long ICC_GetTimeOut(long ReaderHandle, unsigned char flag);
KORVAN_API long ICC_GetInputPass(long ReaderHandle, unsigned char ctime, unsigned char* rlen, unsigned char start,
                                 unsigned char stop, unsigned char* cpass);

/* A six-digit PIN from the cardholder. iTyPass works on the caller's open
 * reader (left open); iReaderGetPass opens the keyboard-mode reader 072F:90D5
 * itself and closes it again, so no other reader may be open meanwhile.
 * Prompt by audiocmd: 1 the PIN to verify (pad prompt 4), 2 the new PIN
 * again (11), 3 the current PIN (13), 4 the new PIN (12), any other value
 * is sent as the prompt itself. ctimeout: seconds the cardholder has. cdsp
 * is not used.
 * On success cpass receives exactly six characters "0" to "9" (no
 * terminator: pass a zeroed buffer) and *cpasslen 6. Messages go to cpass
 * with a terminator (at most 25 bytes).
 * Results: 0; -33 "输入密码长度错" (not six keys); -51 any other failure of
 * the pad (no message; a handle the library did not open included).
 * iTyPass: -11 "打开端口失败！" (negative handle); -31 "用户取消密码输入"
 * (cancelled); -32 "密码输入操作超时" (timed out).
 * iReaderGetPass: -11 "打开键盘失败！" (no PIN pad); -3 cancelled and -2
 * timed out, cpass untouched. */
KORVAN_API long iTyPass(long ReaderHandle, unsigned char ctimeout, char* cdsp, unsigned char audiocmd,
                        unsigned char* cpasslen, char* cpass);
KORVAN_API long iReaderGetPass(unsigned char ctimeout, char* cdsp, unsigned char audiocmd, unsigned char* cpasslen,
                               char* cpass);

/* Verifying and changing the PIN of the social security card's application.
 * Each opens the reader ("USB1"), finds the card by iType (1 contact, 2
 * contactless, 3 contact then contactless, 4 contactless then contact),
 * selects the application and EF05, closes the reader while the cardholder
 * enters the PIN(s) on the PIN pad (iReaderGetPass, 48 seconds each), then
 * opens it again and sends VERIFY (00 20 00 00 03, the PIN) or CHANGE PIN
 * (80 5E 01 00 07, current PIN, FF, new PIN) to the card found. iChangePIN
 * asks for the current PIN, the new PIN and the new PIN again.
 * pOutInfo (64 bytes) receives a message on every outcome:
 * 0 "校验成功" (iVerifyPIN) or "修改成功" (iChangePIN);
 * -11 "读卡器连接错" (no reader);
 * -2 "无卡" (no card on the chosen interfaces; iType outside 1 to 4);
 * -1 "指令执行错误05" (EF05 could not be selected);
 * -51 "PIN校验失败，剩余次数为：" followed by the card's verdict in decimal:
 *     the tries left (1 to 15) for a wrong PIN, 99 for a wrong PIN with no
 *     tries left, SW1 for another status (105: PIN blocked), 1000 when the
 *     exchange failed;
 * -34 "两次输入密码不一致" (iChangePIN: the two new PINs differ; nothing is
 *     sent to the card);
 * a failed entry gives iReaderGetPass's code with the text it left: -11
 *     "打开键盘失败！", -33 "输入密码长度错", and an empty text for -3
 *     (cancelled), -2 (timed out) and -51. */
KORVAN_API long iVerifyPIN(int iType, char* pOutInfo);
KORVAN_API long iChangePIN(int iType, char* pOutInfo);

/* State the host-security-module (HSM) steps hand on, read and written by
 * the steps (see also ReaderHandle, the handle of the step running, -1
 * between steps): ctrbhs the interface the card was found on (1 contact, 2
 * contactless; initially 1), is2 0 when the card needs the external
 * authentication (version "3.00"), 1 when it does not (initially 0), cATR
 * the card's reset information (26 hex digits; initially empty), c306 its
 * version (4 characters, PIN reload). Between Step 1 and the last step the
 * card stays powered with its application selected: no other operation may
 * use the reader meanwhile, and a failed step ends the sequence (start again
 * with Step 1). Each step opens the reader ("USB1") and closes it again. A
 * later step when ctrbhs names neither interface: -2 "无卡". */
KORVAN_API extern int ctrbhs;
KORVAN_API extern int is2;
KORVAN_API extern char cATR[100];
KORVAN_API extern char c306[100];

/* The card read with the HSM in place of the PSAM. iType is not used: the
 * contact card is tried first, then the contactless one.
 * Step 1 writes to pOutInfo (256 bytes) the text for the HSM, ten fields
 * each followed by "|": area code, reset information, algorithm code ("03"
 * version "3.00"; "01" versions 1 and 2 by contact; contactless "01"
 * version 1, "02" version 2; "00" others), card identification code,
 * challenge 1 (16 hex digits), "0102030405060708", challenge 2 (the one the
 * external authentication answers), "0102030405060708" for a version "3.00"
 * card (else empty), "000000000000", the reader's serial number (20 zeros
 * when it cannot be read).
 * Step 2 takes in pKey the HSM's answer, a "|"-separated record whose second
 * field holds 32 hex digits: the 16 bytes of EXTERNAL AUTHENTICATE (00 82 00
 * 0A 10), sent for a card that needs it. pOutInfo (512 bytes) receives the
 * card record, eleven fields each followed by "|":
 *   areacode|ssn|cardno|icno|name|resetinfo|ver|date|term|000000000000|serial|
 * Results and messages: 0; -11 "读卡器连接错" (no reader); -2 "无卡"; -1
 * "指令执行错误05" (EF05), "取MF失败" (Step 1, contactless application) or no
 * message (Step 1, contact application); Step 2: -1 "pKey参数为空" (empty
 * pKey, the reader is not opened), "外部认证失败" (the card refused the HSM's
 * answer), no message (the authentication exchange failed), "指令执行错误06"
 * (EF06); -11 no message, "EF06  00b2020420" printed (the name). */
KORVAN_API long iReadCardBas_HSM_Step1(int iType, char* pOutInfo);
KORVAN_API long iReadCardBas_HSM_Step2(char* pKey, char* pOutInfo);

/* The PIN reload with the HSM. iType and pCardInfo are not used: the
 * contact card is tried first, then the contactless one.
 * Step 1 writes to pOutInfo (64 bytes) the HSM's external-authentication
 * request: algorithm code ("03" version "3.00", "01" others), "|0090|",
 * the card's challenge (16 hex digits), "|0102030405060708|".
 * Step 2 asks the cardholder for the new PIN twice (PIN pad, 30 seconds
 * each), sends EXTERNAL AUTHENTICATE (00 82 00 06 10) with the 16 bytes of
 * the first 32 hex digits of pKey, fetches a new challenge and writes to
 * pOutInfo (64 bytes) the HSM's PIN-reload request: algorithm code,
 * "|0173|", the challenge, "|8424000114|" (version "3.00") or
 * "|842400010C|", the new PIN's six digits, "|".
 * Step 3 sends pKey, the whole PIN-reload command in hex digits, to the card.
 * Results and messages: 0 (Step 3: pOutInfo untouched); -11
 * "读卡器连接错误" (no reader), "键盘连接错误" (Step 2: no PIN pad); -2
 * "无卡"; -13 "接触-不支持该命令" or "非接触-不支持该命令" (Step 1: the
 * application, EF05 or the version could not be read); -1 "pKey参数为空"
 * (Step 2, nothing opened), "外部认证失败" (the card refused the HSM's
 * answer), "指令执行错误05" (no challenge), "重置失败" (Step 3: the card
 * refused the command) or no message (an exchange failed); -31
 * "用户取消密码输入" (an entry cancelled or not six keys); -32
 * "密码输入操作超时" (an entry timed out); -34 "两次输入密码不一致"; -51 and
 * an empty text (any other failure of the PIN pad). */
KORVAN_API long iReloadPIN_HSM_Step1(int iType, char* pCardInfo, char* pOutInfo);
KORVAN_API long iReloadPIN_HSM_Step2(char* pKey, char* pOutInfo);
KORVAN_API long iReloadPIN_HSM_Step3(char* pKey, char* pOutInfo);

/* == pin: end == */

#ifdef __cplusplus
}
#endif

#endif /* KORVAN_H */
