// Student's t distribution: the two-sided tail probability that the Welch
// test reports and the quantile that scales a mean's confidence interval,
// built on the regularized incomplete beta function.
//
// Pure functions: no allocation, no state, never throw. A call always ends
// (hard iteration limits) and yields a number, possibly +-inf or NaN.
//
// Working precision: the power terms, the continued fraction, the large-df
// expansion and the Newton residuals are carried in long double. With the x87 80-bit format (64-bit
// significand, x86-64 Linux) that keeps the exponent of a tail of 1e-300
// (about 690) to ~1e-16 absolute, which double cannot; where long double is
// plain double the results lose that margin in the far tails.
//
// Accuracy: worst relative error against mpmath at 50 digits (two-sided
// tail from betainc at the exact binary t and df; quantile by a 50-digit
// Newton refinement). Tail: |t| on a log grid (four points a decade, 1e-2 to
// 1e300) plus 44 points from 1e-8 to 38, dense around |t| = 2, for tails
// down to 1e-300. Quantile: 39 values of p from 1e-300 to 1 - 1e-16. df from
// 1 to 1e7, integer and not; tests/test_accuracy.py holds a subset to 2e-14:
//
//   routine             df              worst rel. error
//   t_quantile          1 ... 10        1.2e-16
//                       15 ... 100      1.1e-16
//                       200 ... 1000    1.0e-16
//                       1999 ... 9999   1.1e-16
//                       1e4 ... 1e5     1.1e-16
//                       3e5 ... 1e7     1.0e-16
//   t_two_sided_pvalue  1 ... 10        1.7e-16
//                       15 ... 100      1.4e-16
//                       200 ... 1000    9.7e-17
//                       1999 ... 9999   1.8e-16
//                       1e4 ... 1e5     1.1e-16
//                       3e5 ... 1e7     1.2e-16
// From df = 2000 on, the tail beyond |t| ~ sqrt 3 comes from an asymptotic
// expansion in 1/df (the continued fraction's rounding grows with df there,
// to 3e-13 at df = 1e7).
// Near p = 0.5 the quantile keeps its relative accuracy (absolute error far
// below 1e-16).
#pragma once

namespace vexa {

// Acklam's rational approximation of the standard normal quantile (P. J.
// Acklam, "An algorithm for computing the inverse normal cumulative
// distribution function", 2003), without its refinement step: relative error
// below 1.15e-9. Only a start value here. A NaN p gives NaN.
double normal_quantile(double p);

// The continued fraction of I_x(a, b) (Numerical Recipes' form, evaluated by
// the modified Lentz method: Thompson & Barnett, J. Comput. Phys. 64, 1986),
// in long double, at most 300 terms; the last value is returned when it has
// not converged. Converges fast for x < (a + 1)/(a + b + 2).
double beta_continued_fraction(double a, double b, double x);

// Regularized incomplete beta function I_x(a, b) for a, b > 0: exactly 0 for
// x <= 0 and 1 for x >= 1; NaN for a NaN x. The power terms
// x^a (1-x)^b / B(a, b) are formed without cancelling log-gammas.
double incomplete_beta(double a, double b, double x);

// P(|T| >= |t|) for Student's T with df degrees of freedom (df need not be
// an integer). NaN when t is not finite, df <= 0 or df is NaN; df = +inf
// gives the normal tail erfc(|t|/sqrt(2)). t = 0 gives exactly 1.
double t_two_sided_pvalue(double t, double df);

// The quantile q with P(T <= q) = p. In this order: p <= 0 gives -inf,
// p >= 1 gives +inf, p == 0.5 gives 0, a NaN p gives NaN, df <= 0 gives +inf
// and a NaN df gives NaN. Odd in p: t_quantile(1 - p) == -t_quantile(p)
// whenever 1 - p is exact.
double t_quantile(double p, double df);

} // namespace vexa
