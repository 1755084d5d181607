// Which vector paths the crypto code may take on this CPU.
#pragma once

namespace vorn::crypto {

// True when the CPU has AVX2 and the portable paths are not forced.
bool use_avx2();

// True when the CPU has AVX-512 (F and BW) and the portable paths are not
// forced.
bool use_avx512();

// Tests run every known answer through the portable code too, which is what a
// CPU without AVX2 executes; this switch makes that possible on any machine.
void force_portable_code(bool on);

}  // namespace vorn::crypto
