// The block form of the likelihood for many draws at once: capacitance factors and solves over the draws side by side.
#ifndef ZENTROVAKIT_CAPACITANCE_BATCH_H
#define ZENTROVAKIT_CAPACITANCE_BATCH_H

#include <RcppArmadillo.h>

#include <vector>

namespace zentrovaKit {

// For K draws that share the random-effects factor L (D = L L') and differ
// in their two residual variances, the log-likelihood of each draw from
//   M_k = I + L' (Z_vl'Z_vl / var_vl,k + Z_cd4'Z_cd4 / var_cd4,k) L,
//   u_k = Z_vl'd_vl,k / var_vl,k + Z_cd4'd_cd4,k / var_cd4,k,
//   d_k' V_k^-1 d_k = |d_vl,k|^2 / var_vl,k + |d_cd4,k|^2 / var_cd4,k -
//                     |G_k^-1 L'u_k|^2, M_k = G_k G_k',
// the same arithmetic as one draw at a time, but with the draws in the
// innermost loops: every step of the q x q factorisation and solve is then
// one pass over the draws that the compiler vectorises, instead of K small
// factorisations each paying its loop overhead. A draw whose M is not
// trusted (trace above its bound, not positive definite) or whose
// quadratic form has lost too much to cancellation is marked, and the
// caller takes it by the one-draw path.
class CapacitanceBatch {
public:
  // The draws' inverse variances and log det(R), once per call.
  void SetDraws(const std::vector<double>& invVarVL,
                const std::vector<double>& invVarCD4,
                const std::vector<double>& logDetR, arma::uword q,
                arma::uword n);
  // vl and cd4: the lower triangles of L'Z_vl'Z_vl L and L'Z_cd4'Z_cd4 L;
  // zdVL, zdCD4 (q x K) and sqVL, sqCD4 (K) the draws' Z'd and |d|^2 by
  // block. out[k] is the log-likelihood of draw k when ok[k] is 1.
  void LogLikelihoods(const arma::mat& vl, const arma::mat& cd4,
                      const arma::mat& L, const arma::mat& zdVL,
                      const arma::mat& zdCD4, const arma::rowvec& sqVL,
                      const arma::rowvec& sqCD4, std::vector<double>& out,
                      std::vector<char>& ok);

private:
  arma::uword K_ = 0, q_ = 0, n_ = 0;
  std::vector<double> invVarVL_, invVarCD4_, logDetR_;
  // Element (i, j), i >= j, of every draw's factor: K values from
  // g_[(j * q - j * (j - 1) / 2 + i - j) * K].
  std::vector<double> g_, product_, u_, c_, explained_;
};

}  // namespace zentrovaKit

#endif  // ZENTROVAKIT_CAPACITANCE_BATCH_H
