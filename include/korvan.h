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
#define KORVAN_E_LOCAL (-1)           /* assorted local failure */
#define KORVAN_E_OPEN (-11)           /* a self-contained entry point could not open the reader */
#define KORVAN_E_HANDLE (-12)         /* reader handle is 0 or negative */
#define KORVAN_E_TRANSFER (-15)       /* a report transfer moved no bytes (or failed) */
#define KORVAN_E_BUSY_TIMEOUT (-16)   /* the reader kept answering "busy" for over 10 seconds */
#define KORVAN_E_REPLY_TOO_LONG (-17) /* a reply announced more data than the receiving buffer holds */
#define KORVAN_E_FRAME_TOO_LONG (-18) /* a command is too long to be framed (N is 16 bits) */
#define KORVAN_E_STATUS (-20)         /* the reader answered a non-zero status */
#define KORVAN_E_HEADER (-100)        /* malformed reply header */

/* libusb context and device handle of the reader opened last. Every reply
 * is read through devh. */
KORVAN_API extern struct libusb_context* ctx;
KORVAN_API extern struct libusb_device_handle* devh;
/* Handle slot carried between the steps of the host-security-module
 * operations (initially -1). Open and close neither read nor write it. */
KORVAN_API extern long ReaderHandle;

/* One 32-byte feature report. `temp` must hold 32 bytes; `len` is ignored. */
KORVAN_API int HidD_SetFeature(long hDev, unsigned char* temp, int len);
KORVAN_API int HidD_GetFeature(long hDev, unsigned char* temp, int len);

/* Long messages as report runs (marker 0x82 while more reports follow, 0x02
 * on the last). SetUsbMsg writes 0x82 into sendBuffer[0] when len > 32.
 * GetUsbMsg: getBuffer must hold 65,535 bytes (the largest length a reply can
 * announce); the data length is stored in *getLen.
 * Results: 0; -15 a transfer failed or moved nothing; -16 reader stayed busy;
 * -20 non-zero reader status; -100 unknown marker (nothing copied, *getLen 0). */
KORVAN_API int SetUsbMsg(long hDev, unsigned char* sendBuffer, int len);
KORVAN_API int GetUsbMsg(long hDev, unsigned char* getBuffer, unsigned int* getLen);

/* Connection. `dev` is not examined (callers pass "USB1"). Open returns the
 * reader handle (> 0), -1 when no known reader is present, or a negative
 * libusb code. Note the argument order of ICC_Reader_Open1: product ID first. */
KORVAN_API long ICC_Reader_Open(char* dev);
KORVAN_API long ICC_Reader_Open1(char* dev, unsigned int pid, unsigned int vid);
KORVAN_API long ICC_Reader_KeyboardOpen(char* dev);
KORVAN_API long ICC_Reader_Close(long ReaderHandle);

/* Device utilities. VDate, IdNo and pOutInfo receive the reply bytes without
 * a terminator: pass zeroed buffers of at least 100 bytes (longer replies are
 * cut at 100 bytes). */
KORVAN_API long ICC_PosBeep(long ReaderHandle, unsigned char time);
KORVAN_API long ICC_Reader_GetDeviceVersion(long ReaderHandle, char* VDate);
KORVAN_API long Dev_ReadXuliehao(long ReaderHandle, char* IdNo);
KORVAN_API long iReadDevUid(char* pOutInfo);
KORVAN_API long ICC_SetTianxian(long ReaderHandle, int ttype);
/* "LogSFZ.txt" in the working directory: WMsg appends, RMsg reads the first
 * 19 bytes (or eighteen '0' and a NUL when the file is missing). */
KORVAN_API void WMsg(char* msg);
KORVAN_API void RMsg(char* msg);

/* == link: end == */

/* == contact: begin == */
/* == contact: end == */

/* == contactless: begin == */
/* == contactless: end == */

/* == idcard: begin == */
/* == idcard: end == */

/* == text: begin == */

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
 * locale in Des (empty when a character cannot be converted). Returns 0.
 * `start` is not used. */
KORVAN_API int UnicodeToAnsi(unsigned short* Src, char* Des, int start, int len);
/* Appends, from asc[0] on, the digit '0'..'9' for every byte 0xB0..0xB9 of
 * the NUL-terminated text E080 (the second bytes of the GB2312 full-width
 * digits); no terminator. Returns 0. */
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
 * in bytes. No terminator is written (clear the target first); units
 * converted before a failure stay. Rejections print an "ERR, ..." line. */
KORVAN_API ConversionResult Utf8_To_Utf16(const UTF8* sourceStart, UTF16* targetStart,
                                          size_t outLen, ConversionFlags flags);
/* UTF-16 units up to the first zero unit into UTF-8; outLen is the target's
 * size in bytes. No terminator is written (clear the target first). Returns
 * a ConversionResult value. */
KORVAN_API int Utf16_To_Utf8(const UTF16* sourceStart, UTF8* targetStart, size_t outLen,
                             ConversionFlags flags);

/* == text: end == */

/* == ssc: begin == */
/* == ssc: end == */

/* == pin: begin == */
/* == pin: end == */

/* == bank: begin == */
/* == bank: end == */

/* == magstripe: begin == */
/* == magstripe: end == */

/* == scanner: begin == */
/* == scanner: end == */

#ifdef __cplusplus
}
#endif

#endif /* KORVAN_H */
