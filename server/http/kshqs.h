// Query-string decoding: a GET request's parameters (action=start&table=...&filter=...) are split
// in place into name/value items and the values are percent-decoded. Names stay as received.
#pragma once

struct WSQL_QueryItem;

// Splits text in place (every "&" and the first "=" of an item become NUL) into at most max
// items and decodes each value with WSQL_UnescapeURL; an item without "=" gets the empty value.
// Items beyond max are ignored. Returns the number of items. The items point into text.
int WSQL_ParseQueryString(char *text, WSQL_QueryItem *items, int max);

// Decodes text in place: "%" and two more characters become the byte x2c gives, "+" a blank;
// a "%" without two more characters stays. The result may hold NUL bytes, which end the text.
void WSQL_UnescapeURL(char *text);

// The byte given by two hexadecimal digits (letters in either case), modulo 256.
unsigned char x2c(const char *twoChars);
