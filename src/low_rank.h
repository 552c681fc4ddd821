// The Gaussian log-density with covariance Z D Z' + R through one factorisation of R (determinant lemma, Woodbury).
#ifndef ZENTROVAKIT_LOW_RANK_H
#define ZENTROVAKIT_LOW_RANK_H

#include <RcppArmadillo.h>

namespace zentrovaKit {

// Beyond these the saving is not worth the risk: R whose diagonal (or whose
// factor's squared diagonal) spans more than 12 orders of magnitude, and a
// capacitance matrix whose trace (a bound on its condition number, as its
// eigenvalues are at least 1) exceeds 1e7, or kMaxCapacitanceTracePerRow
// times the number of rows when that is more: the trace grows with the rows
// (each adds its share of Z D Z' / R), so an absolute bound would refuse
// every person of many measurements however well conditioned.
constexpr double kMinRatioR = 1e-12;
constexpr double kMaxCapacitanceTrace = 1e7;
constexpr double kMaxCapacitanceTracePerRow = 1e5;

// x <- t(G) \ (G \ x) for a lower triangular q x q factor G of M = G G':
// R equivalent backsolve(t(G), forwardsolve(G, x)).
void CholeskySolveInPlace(const arma::mat& G, double* x, arma::uword q);

// The capacitance matrix M = I + A'A (its lower triangle given, q x q)
// replaced in place by its lower Cholesky factor G; logDet receives
// log det(M). False when the trace of M exceeds its bound for n rows or M
// is numerically not positive definite: the low-rank form is then not
// trusted, and the caller takes the plain Cholesky of V.
bool FactorCapacitance(arma::mat& capacitance, double& logDet, arma::uword n);

// The log-density from the low-rank form's parts: n observations,
// log det(R), log det(M) and the quadratic form d' V^-1 d.
inline double LowRankLogPdf(arma::uword n, double logDetR, double logDetM,
                            double quadratic) {
  constexpr double kLogInvSqrt2Pi = -0.9189385332046727;
  return static_cast<double>(n) * kLogInvSqrt2Pi - 0.5 * (logDetR + logDetM) -
         0.5 * quadratic;
}

// log N(difference; 0, Z D Z' + R) for a fixed D = randEffCov and R =
// residualCov and a Z that changes between evaluations.
// Usable() is false when D or R rules the method out (not symmetric, not
// positive definite, ill-conditioned, not finite); LogPdf returns false when
// one evaluation cannot be trusted to full accuracy, and the caller then
// takes the plain Cholesky of V.
class LowRankGaussian {
public:
  // residualCov n x n, or n x 1 with diagonal: only its diagonal.
  LowRankGaussian(const arma::mat& randEffCov, const arma::mat& residualCov,
                  bool diagonal = false);
  bool Usable() const { return usable_; }
  bool LogPdf(const arma::vec& difference, const arma::mat& Z, double& out);
  // LogPdf in two steps, so that several differences can share one Z:
  // Prepare(Z) once, then LogPdfPrepared for each difference.
  bool Prepare(const arma::mat& Z);
  bool LogPdfPrepared(const arma::vec& difference, double& out);

private:
  bool usable_ = false;
  bool diagonal_ = false;
  arma::uword n_ = 0, q_ = 0;
  arma::mat factorD_;     // lower L with D = L L'
  arma::mat factorR_;     // upper U with R = U'U (full R only)
  arma::vec invSqrtR_;    // 1 / sqrt(diag(R)) (diagonal R only)
  double logDetR_ = 0.0;
  arma::mat a_, capacitance_;  // U^-T Z L (n x q), I + a'a (q x q)
  arma::vec b_, c_;
  double logDetM_ = 0.0;
  bool prepared_ = false;  // a_ and capacitance_ hold the factor of a Z
};

}  // namespace zentrovaKit

#endif  // ZENTROVAKIT_LOW_RANK_H
