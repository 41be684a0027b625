/* A C program that uses libkorvan the way an integrator's program does: it
 * includes <korvan.h>, links -lkorvan and talks to the first reader.
 * Prints the reader's serial number, the card's answer to reset in the user
 * slot and the card's answer to an application select, one item a line. */
#include <korvan.h>
#include <stdio.h>

int main(void) {
  char dev[] = "USB1";
  long h = ICC_Reader_Open(dev);
  if (h <= 0) {
    printf("open failed: %ld\n", h);
    return 1;
  }
  char serial[101] = {0};
  long rc = Dev_ReadXuliehao(h, serial);
  printf("serial: %s (%ld)\n", serial, rc);

  unsigned char atr[40] = {0};
  long n = ICC_Reader_pre_PowerOn(h, 0x01, atr);
  printf("atr: %ld bytes\n", n);

  char select[] = "00A404000BA0000000994B4F5256414E";
  char answer[600] = {0};
  int sw = ExcuteICC(h, select, answer);
  printf("select: %s (%d)\n", answer, sw);

  ICC_Reader_Close(h);
  return rc == 0 && n > 0 && sw == 0 ? 0 : 1;
}
