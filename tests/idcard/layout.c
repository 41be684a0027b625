/* The identity record as a C compiler lays it out from the header: the size
 * and the offsets around the photo fields, as applications written in C see
 * them (test_decode.cpp pins every field). */
#include <stddef.h>

#include "korvan.h"

_Static_assert(sizeof(IDINFO) == 8316, "IDINFO is 8316 bytes");
_Static_assert(offsetof(IDINFO, Photo) == 850, "Photo at 850");
_Static_assert(offsetof(IDINFO, Other) == 1874, "Other at 1874");
_Static_assert(offsetof(IDINFO, BaseData) == 2074, "BaseData at 2074");
_Static_assert(offsetof(IDINFO, nisFig) == 8312, "nisFig at 8312");
