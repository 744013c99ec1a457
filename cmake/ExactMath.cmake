# SPDX-License-Identifier: AGPL-3.0-or-later
# The model's numbers are bit-exact: no fused multiply-adds the source does not write and no
# fast-math rewriting, in the engine, its reference twin and everything that links them.
add_library(quillon_exact_math INTERFACE)
target_compile_options(quillon_exact_math INTERFACE -ffp-contract=off -fno-fast-math)
