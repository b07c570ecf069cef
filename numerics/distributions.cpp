#include "numerics/distributions.hpp"

#include <cmath>
#include <limits>

namespace vexa {
namespace {

using ld = long double;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kEps = std::numeric_limits<double>::epsilon();

// Continued fraction: floor for near-zero partial denominators, convergence
// test (a step changes the value by at most 1e-19, well below a double's
// rounding, so the ~40 terms the t distribution needs do not add up to a
// visible error) and a hard term limit.
constexpr ld kFpMin = std::numeric_limits<ld>::min() / std::numeric_limits<ld>::epsilon();
constexpr ld kFractionTol = 1e-19L;
constexpr int kMaxFractionTerms = 300;

// The two-sided t tail switches from the continued fraction to the large-df
// expansion at this df, on the side where the fraction would give the tail
// itself (|t| above about sqrt 3). There the fraction's rounding grows in
// proportion to df (3e-16 relative at df = 5e3, 3e-14 at 1e6, 3e-13 at 1e7),
// while the expansion stays at a double's rounding from df = 500 on, out to
// tails of 1e-300 (at df = 400 its remainder shows in the far tail: 2e-13
// at a tail of 1e-285). The switch sits a factor of 4 above that.
constexpr double kLargeDf = 2000.0;

// t quantile: Newton iteration limit and stopping rule (a step of at most
// four ulps of t: quadratic convergence means the previous step already left
// an error of that order, and the residual's own rounding, not the
// iteration, bounds the result).
constexpr int kMaxQuantileSteps = 60;
constexpr double kQuantileStepTol = 4.0 * kEps;

constexpr ld kLn2Pi = 1.837877066409345483560659472811235279722794947275566825634L;
constexpr ld kPi = 3.141592653589793238462643383279502884197169399375105820974L;

// Acklam's normal quantile: break points and coefficients.
constexpr double kPLow = 0.02425;
constexpr double kPHigh = 0.97575;
constexpr double kA[] = {-39.69683028665376, 220.9460984245205,  -275.9285104469687,
                         138.357751867269,   -30.66479806614716, 2.506628277459239};
constexpr double kB[] = {-54.47609879822406, 161.5858368580409, -155.6989798598866,
                         66.80131188771972, -13.28068155288572};
constexpr double kC[] = {-0.007784894002430293, -0.3223964580411365, -2.400758277161838,
                         -2.549732539343734,    4.374664141464968,   2.938163982698783};
constexpr double kD[] = {0.007784695709041462, 0.3224671290700398, 2.445134137142996,
                         3.754408661907416};

// Tail rational function N2(q)/D2(q) of Acklam's approximation.
double acklam_tail(double q) {
    const double num = ((((kC[0] * q + kC[1]) * q + kC[2]) * q + kC[3]) * q + kC[4]) * q + kC[5];
    const double den = (((kD[0] * q + kD[1]) * q + kD[2]) * q + kD[3]) * q + 1.0;
    return num / den;
}

// Lentz's floor: values closer to 0 than kFpMin become +kFpMin; NaN stays.
ld lentz_floor(ld v) {
    return std::fabs(v) < kFpMin ? kFpMin : v;
}

// lnGamma in long double. std::lgamma also stores the sign of Gamma in the
// global `signgam` on glibc, so calls from two threads at once (the library
// runs without the interpreter lock) would race on it; glibc's reentrant
// variant is the same function without that store.
ld log_gamma(ld z) {
#if defined(__GLIBC__)
    int sign;
    return ::lgammal_r(z, &sign);
#else
    return std::lgamma(z);
#endif
}

// Stirling's remainder delta(z) = lnGamma(z) - [(z - 1/2) ln z - z + ln(2 pi)/2].
// For z >= 10 its asymptotic series sum B_2k / (2k (2k - 1) z^(2k - 1)),
// twelve terms (the last is below 2e-21 at z = 10). Below 10 the difference
// itself, in long double: both parts are below ~20 there, so it loses no
// more than a few units of 1e-19.
ld stirling_remainder(ld z) {
    if (z < 10.0L) return log_gamma(z) - ((z - 0.5L) * std::log(z) - z + kLn2Pi / 2.0L);
    // B_2k / (2k (2k - 1)), k = 1 ... 12.
    static constexpr ld kS[] = {
        1.0L / 12.0L,           -1.0L / 360.0L,       1.0L / 1260.0L,
        -1.0L / 1680.0L,        1.0L / 1188.0L,       -691.0L / 360360.0L,
        1.0L / 156.0L,          -3617.0L / 122400.0L, 43867.0L / 244188.0L,
        -174611.0L / 125400.0L, 854513.0L / 63756.0L, -236364091.0L / 1506960.0L};
    const ld w = 1.0L / z, w2 = w * w;
    ld s = 0.0L;
    for (int k = 11; k >= 0; --k) s = s * w2 + kS[k];
    return s * w;
}

// ln(1 + u) given u and the same quantity formed as a quotient, v = 1 + u:
// log1p(u) where u is small, and ln v where 1 + u is far from 1 (u formed
// by subtraction near -1 has lost its digits, v has not).
ld log_one_plus(ld u, ld v) {
    return std::fabs(u) <= 0.5L ? std::log1p(u) : std::log(v);
}

// ln of x^a y^b / B(a, b), the power terms of I_x(a, b), with y = 1 - x.
// Writing each log-gamma as Stirling's form plus its remainder, the large
// parts combine into
//   a ln(x (a+b)/a) + b ln(y (a+b)/b) + ln(ab / (2 pi (a+b)))/2 + remainders,
// and x (a+b)/a = 1 + ua, y (a+b)/b = 1 + ub with ua = (xb - ya)/a and
// ub = (ya - xb)/b. Near the peak of x^a y^b these are log1p of small
// arguments, exact to rounding of their own size: nothing of size a ln a
// cancels (DiDonato & Morris, ACM TOMS 708, 1992; Boost.Math's
// ibeta_power_terms does the same with a Lanczos sum). The caller passes
// ua, ub and the quotients va = 1 + ua, vb = 1 + ub, formed without
// rounding x first.
struct PowerArgs {
    ld ua, va, ub, vb;
};
ld log_power_terms(ld a, ld b, const PowerArgs& w) {
    return a * log_one_plus(w.ua, w.va) + b * log_one_plus(w.ub, w.vb) +
           std::log(a * b / (a + b)) / 2.0L - kLn2Pi / 2.0L + stirling_remainder(a + b) -
           stirling_remainder(a) - stirling_remainder(b);
}

ld continued_fraction(ld a, ld b, ld x) {
    const ld qab = a + b, qap = a + 1.0L, qam = a - 1.0L;
    ld c = 1.0L;
    ld d = 1.0L / lentz_floor(1.0L - qab * x / qap);
    ld h = d;
    for (int m = 1; m <= kMaxFractionTerms; ++m) {
        const ld m2 = 2.0L * m;
        const ld alpha = m * (b - m) * x / ((qam + m2) * (a + m2));
        d = 1.0L / lentz_floor(1.0L + alpha * d);
        c = lentz_floor(1.0L + alpha / c);
        h *= d * c;
        const ld beta = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
        d = 1.0L / lentz_floor(1.0L + beta * d);
        c = lentz_floor(1.0L + beta / c);
        const ld delta = d * c;
        h *= delta;
        if (std::fabs(delta - 1.0L) <= kFractionTol) break;
    }
    return h;
}

// I_x(a, b) and its complement 1 - I_x(a, b) = I_y(b, a), y = 1 - x, given
// the arguments of log_power_terms. The continued fraction runs on the side
// where it converges; that side's value carries full relative accuracy and
// the other one is its complement.
struct BetaPair {
    ld lower; // I_x(a, b)
    ld upper; // I_y(b, a)
};
BetaPair beta_pair(ld a, ld b, ld x, ld y, const PowerArgs& w) {
    const ld front = std::exp(log_power_terms(a, b, w));
    if (x < (a + 1.0L) / (a + b + 2.0L)) {
        const ld lower = front * continued_fraction(a, b, x) / a;
        return {lower, 1.0L - lower};
    }
    const ld upper = front * continued_fraction(b, a, y) / b;
    return {1.0L - upper, upper};
}

// ln of Gamma(a + 1/2) / (Gamma(a) sqrt(a - 1/4)), the constant of the
// large-df expansion below, through Stirling's remainders: it is
// a ln(1 + 1/(2a)) - 1/2 - ln(1 - 1/(4a))/2 + delta(a + 1/2) - delta(a), a sum
// of terms of order 1/a with nothing of size ln a to cancel.
ld log_large_df_constant(ld a) {
    return a * std::log1p(0.5L / a) - 0.5L - std::log1p(-0.25L / a) / 2.0L +
           stirling_remainder(a + 0.5L) - stirling_remainder(a);
}

// The two-sided tail I_x(a, 1/2), a = df/2, x = df/(df + t^2), by the
// asymptotic expansion of I_x(a, b) for large a and small b (DiDonato &
// Morris, ACM TOMS 708, 1992, section 9, their BGRAT) with b = 1/2. With
// T = a - 1/4 and u = -T ln x = T ln(1 + t^2/df),
//   I_x(a, 1/2) = C (Q(1/2, u) + h sum_{n>=1} p_n J_n),
// C = Gamma(a + 1/2) / (Gamma(a) T^(1/2)), Q(1/2, u) = erfc(sqrt u) and
// h = u^(1/2) e^-u / Gamma(1/2). The p_n are the expansion's coefficients,
//   p_0 = 1, p_n = (b - 1)/(2n + 1)! + (1/n) sum_{m=1}^{n-1} (mb - n) p_{n-m}/(2m + 1)!,
// and J_n/h its incomplete-gamma integrals, by their upward recurrence
//   J_0 = Q/h, J_n = ((b + 2n - 2)(b + 2n - 1) J_{n-1} + (u + b + 2n - 1) L^(n-1)) / (4 T^2),
// L = (ln x / 2)^2. J_n carries a factor 1/(4 T^2) per step and the p_n
// fall off factorially, so few terms reach long double's rounding (the sum
// stops at a term below 1e-21 of J_0 + sum: at most 11 terms at df = 2000
// and 4 from df = 1e5, for tails down to 1e-300). Unlike the continued
// fraction no step subtracts numbers close to 1: the result is Q plus a
// correction of relative size 1/a.
ld t_tail_large_df(ld t, ld df) {
    constexpr ld b = 0.5L;
    constexpr int kTerms = 20;
    const ld a = df / 2.0L, big_t = a - 0.25L;
    const ld lx = -std::log1p(t * t / df);
    const ld u = -big_t * lx;
    const ld q = std::erfc(std::sqrt(u));
    // Beyond long double's range the tail is 0 (and J_0 = Q/h would be 0/0).
    if (q == 0.0L) return 0.0L;
    const ld h = std::sqrt(u / kPi) * std::exp(-u);
    const ld c = std::exp(log_large_df_constant(a));
    // (2n + 1)!, n = 0 ... kTerms.
    ld odd_factorial[kTerms + 1];
    odd_factorial[0] = 1.0L;
    for (int n = 1; n <= kTerms; ++n)
        odd_factorial[n] = odd_factorial[n - 1] * (2 * n) * (2 * n + 1);
    ld p[kTerms + 1];
    p[0] = 1.0L;
    const ld l2 = lx * lx / 4.0L, t4 = 4.0L * big_t * big_t;
    const ld j0 = q / h;
    ld j = j0, lpow = 1.0L, sum = 0.0L;
    for (int n = 1; n <= kTerms; ++n) {
        ld pn = 0.0L;
        for (int m = 1; m < n; ++m) pn += (m * b - n) * p[n - m] / odd_factorial[m];
        p[n] = pn / n + (b - 1.0L) / odd_factorial[n];
        const ld b2n = b + 2 * n - 2;
        j = (b2n * (b2n + 1.0L) * j + (u + b2n + 1.0L) * lpow) / t4;
        lpow *= l2;
        const ld term = p[n] * j;
        sum += term;
        if (std::fabs(term) <= 1e-21L * (j0 + sum)) break;
    }
    return c * (q + h * sum);
}

// The two-sided tail P(|T| >= t) = I_x(df/2, 1/2) and the central
// probability P(|T| < t) = I_y(1/2, df/2), x = df/(df + t^2), y = t^2/(df + t^2),
// for t >= 0, each to full relative accuracy. x, y, ua and ub are formed from
// t and df directly (in long double t^2 does not overflow), so that the
// df/2-th power never sees a rounded x. From df = kLargeDf on, the tail side
// of the continued fraction's switch point (x < (a + 1)/(a + 5/2)) goes to
// the large-df expansion instead; the central probability there is above
// 0.9, so its complement keeps full relative accuracy.
struct TProbs {
    ld tail;
    ld central;
};
TProbs t_probs(ld t, ld df) {
    if (std::isinf(df)) {
        // The normal limit.
        const double z = double(t) / std::sqrt(2.0);
        return {std::erfc(z), std::erf(z)};
    }
    // With a = df/2, b = 1/2: ua = (xb - ya)/a, 1 + ua = x(a + b)/a, and
    // likewise for b.
    const ld tt = t * t, s = df + tt, a = df / 2.0L;
    if (df >= kLargeDf && df / s < (a + 1.0L) / (a + 2.5L)) {
        const ld tail = t_tail_large_df(t, df);
        return {tail, 1.0L - tail};
    }
    const PowerArgs w{(1.0L - tt) / s, (df + 1.0L) / s, df * (tt - 1.0L) / s, tt * (df + 1.0L) / s};
    const BetaPair p = beta_pair(a, 0.5L, df / s, tt / s, w);
    return {p.lower, p.upper};
}

// ln of the t density's constant Gamma((df+1)/2) / (sqrt(df pi) Gamma(df/2)),
// again through Stirling's remainders: with a = df/2 it is
// ln R(a) - ln(2 pi)/2 where ln R(a) = a ln(1 + 1/(2a)) - 1/2 + delta(a + 1/2)
// - delta(a) is small and needs no cancelling terms.
ld log_t_density_constant(ld df) {
    if (std::isinf(df)) return -kLn2Pi / 2.0L;
    const ld a = df / 2.0L;
    return a * std::log1p(0.5L / a) - 0.5L + stirling_remainder(a + 0.5L) - stirling_remainder(a) -
           kLn2Pi / 2.0L;
}

ld t_density(ld t, ld df, ld log_constant) {
    if (std::isinf(df)) return std::exp(log_constant - t * t / 2.0L);
    return std::exp(log_constant - (df + 1.0L) / 2.0L * std::log1p(t * t / df));
}

// Start value for the upper quantile with two-sided tail probability p2
// (G. W. Hill, "Algorithm 396: Student's t-quantiles", Comm. ACM 13, 1970):
// a Cornish-Fisher-type expansion about the normal quantile for moderate
// tails and a power-series inversion of the tail for extreme ones. Good to
// a few digits; Newton does the rest. df >= 1 here.
double hill_start(double p2, double df) {
    const double a = 1.0 / (df - 0.5);
    const double b = 48.0 / (a * a);
    double c = ((20700.0 * a / b - 98.0) * a - 16.0) * a + 96.36;
    const double d = ((94.5 / (b + c) - 3.0) / b + 1.0) * std::sqrt(a * kPi / 2.0) * df;
    const double y0 = std::pow(d * p2, 2.0 / df);
    if (y0 > 0.05 + a) {
        const double x = normal_quantile(0.5 * p2); // negative
        const double x2 = x * x;
        if (df < 5.0) c += 0.3 * (df - 4.5) * (x + 0.6);
        c = (((0.05 * d * x - 5.0) * x - 7.0) * x - 2.0) * x + b + c;
        double y = (((((0.4 * x2 + 6.3) * x2 + 36.0) * x2 + 94.5) / c - x2 - 3.0) / b + 1.0) * x;
        y = std::expm1(a * y * y);
        return std::sqrt(df * y);
    }
    if (!(y0 > kEps)) {
        // Far tail, where (d p2)^(2/df) underflows: P(|T| >= q) ~ d q^-df / df^(-df/2).
        return std::exp(0.5 * std::log(df) - std::log(d * p2) / df);
    }
    const double y = ((1.0 / (((df + 6.0) / (df * y0) - 0.089 * d - 0.822) * (df + 2.0) * 3.0) +
                       0.5 / (df + 4.0)) *
                          y0 -
                      1.0) *
                         (df + 1.0) / (df + 2.0) +
                     1.0 / y0;
    return std::sqrt(df * y);
}

} // namespace

// Acklam's approximation: a rational function in (p - 0.5)^2 on the central
// range [0.02425, 0.97575], tail rational functions in sqrt(-2 ln p) outside.
// The upper branch also takes a NaN p (every comparison fails) and gives NaN.
double normal_quantile(double p) {
    if (p < kPLow) return acklam_tail(std::sqrt(-2.0 * std::log(p)));
    if (p <= kPHigh) {
        const double s = p - 0.5, r = s * s;
        const double num =
            (((((kA[0] * r + kA[1]) * r + kA[2]) * r + kA[3]) * r + kA[4]) * r + kA[5]) * s;
        const double den = ((((kB[0] * r + kB[1]) * r + kB[2]) * r + kB[3]) * r + kB[4]) * r + 1.0;
        return num / den;
    }
    return -acklam_tail(std::sqrt(-2.0 * std::log(1.0 - p)));
}

// Alternating even terms m(b - m)x / ((a + 2m - 1)(a + 2m)) and odd terms
// -(a + m)(a + b + m)x / ((a + 2m)(a + 2m + 1)).
double beta_continued_fraction(double a, double b, double x) {
    return double(continued_fraction(a, b, x));
}

double incomplete_beta(double a, double b, double x) {
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    if (std::isnan(x)) return kNaN;
    const ld la = a, lb = b, lx = x, ly = 1.0L - lx;
    const ld diff = lx * lb - ly * la, ab = la + lb;
    const PowerArgs w{diff / la, lx * ab / la, -diff / lb, ly * ab / lb};
    return double(beta_pair(la, lb, lx, ly, w).lower);
}

double t_two_sided_pvalue(double t, double df) {
    if (!std::isfinite(t) || !(df > 0.0)) return kNaN;
    return double(t_probs(std::fabs(t), df).tail);
}

// Newton's method on t itself, in logarithms: the upper tail is close to a
// power of t (or to exp(-t^2/2)), so ln P is close to linear in ln t or t and
// the steps land near the root from a good start. The residual is taken on
// whichever of the two-sided tail and the central probability is smaller,
// so that it keeps full relative accuracy at either end: near p = 0.5 the
// quantile comes out with a small relative error, not just a small absolute
// one. The iteration stops on a step in t of at most four ulps of t. A
// bracket of the root guards each step; outside it the step bisects
// (doubles t while the bracket is unbounded above).
double t_quantile(double p, double df) {
    if (p <= 0.0) return -kInf;
    if (p >= 1.0) return kInf;
    if (p == 0.5) return 0.0;
    // A NaN p or df has no quantile.
    if (std::isnan(p)) return kNaN;
    if (df <= 0.0) return kInf;
    if (std::isnan(df)) return kNaN;

    // Two-sided tail and central probabilities of the quantile, both from p
    // itself (folding p to 1 - p first would lose a lower tail below 1e-16).
    // Each is exact wherever it is the smaller one: 2p, 2(1 - p) always;
    // 1 - 2p and 2p - 1 for p in [0.25, 0.75] (Sterbenz).
    const bool lower = p < 0.5;
    const double two_tail = lower ? 2.0 * p : 2.0 * (1.0 - p);
    const double two_central = lower ? 1.0 - 2.0 * p : 2.0 * p - 1.0;
    const bool use_tail = two_tail <= two_central;
    const ld log_target = std::log(ld(use_tail ? two_tail : two_central));
    const ld log_constant = log_t_density_constant(df);

    // Start: near the centre the central probability is 2 f(0) t to first
    // order; elsewhere Hill's approximation (df >= 1), or the power tail
    // P(|T| >= t) ~ t^-df for smaller df; the normal quantile (with its first
    // Cornish-Fisher term) for very large df, where Hill's constants overflow.
    double t;
    if (two_central < 0.05) {
        t = double(two_central / (2.0L * std::exp(log_constant)));
    } else if (df > 1e6) {
        const double z = -normal_quantile(0.5 * two_tail);
        t = z + (z * z * z + z) / (4.0 * df);
    } else if (df >= 1.0) {
        t = hill_start(two_tail, df);
    } else {
        t = std::pow(two_tail, -1.0 / df);
    }
    if (std::isinf(t) || std::isnan(t)) {
        // Beyond the largest double when even it leaves too much tail (df < 1).
        constexpr double kMax = std::numeric_limits<double>::max();
        if (t_probs(kMax, df).tail > two_tail) return lower ? -kInf : kInf;
        t = kMax;
    }
    if (!(t > 0.0)) t = -normal_quantile(0.5 * two_tail);
    double lo = 0.0, hi = kInf;
    for (int it = 0; it < kMaxQuantileSteps; ++it) {
        const TProbs pr = t_probs(t, df);
        const ld prob = use_tail ? pr.tail : pr.central;
        const ld g = std::log(prob) - log_target; // > 0: t too small (tail) / too large
        const bool too_small = use_tail ? g > 0.0L : g < 0.0L;
        if (g == 0.0L) break;
        if (too_small) {
            lo = t;
        } else {
            hi = t;
        }
        // d ln(tail)/dt = -2 f/tail, d ln(central)/dt = 2 f/central.
        const ld slope = 2.0L * t_density(t, df, log_constant) / prob;
        const double newton = double(use_tail ? t + g / slope : t - g / slope);
        if (std::fabs(newton - t) <= kQuantileStepTol * t) {
            t = newton;
            break;
        }
        t = newton > lo && newton < hi ? newton : std::isinf(hi) ? 2.0 * t : 0.5 * (lo + hi);
        if (hi - lo <= kQuantileStepTol * lo) break;
    }
    return lower ? -t : t;
}

} // namespace vexa
