#pragma once
// The block transforms on the processor's AES instructions (x86-64 AES-NI).
// They run the same key schedule as the table-driven rounds; decryption
// derives the InvMixColumns-transformed round keys the instructions need from
// it on each call. Callers check AESHardwareDetected first.

#include <cstddef>
#include <cstdint>

#include "crypto/AES.h"

bool AESHardwareDetected() noexcept;
void AESHardwareCryptBlock(const TAESContext& context, uint8_t* block);
void AESHardwareCryptCBC(const TAESContext& context, uint8_t* chain, uint8_t* data, size_t blocks);
