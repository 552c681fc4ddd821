// The general marker model: a person's markers rebuilt for each offset w, their joint Gaussian likelihood with censored values, the posterior and its mixture over draws.
#include "marker_model.h"

#include "conversions.h"
#include "design_matrices.h"
#include "interrupt.h"
#include "mixture.h"
#include "mvn_density.h"
#include "posterior.h"
#include "spline.h"
#include "summary.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zentrovaKit {

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

typedef std::vector<arma::uword> Columns;  // 0-based

// The most measurements of one person: their dense covariance then takes
// 200 MB.
constexpr arma::uword kMaxMeasurements = 5000;

// ---- Reading the person list: every element by name, type and length. ----

SEXP Element(const Rcpp::List& from, const std::string& owner,
             const char* name) {
  if (!from.containsElementNamed(name))
    Rcpp::stop("%s has no element \"%s\"", owner, name);
  return from[name];
}

Rcpp::List ListElement(const Rcpp::List& from, const std::string& owner,
                       const char* name) {
  SEXP x = Element(from, owner, name);
  if (TYPEOF(x) != VECSXP)
    Rcpp::stop("%s$%s must be a list, not of type %s", owner, name,
               Rf_type2char(TYPEOF(x)));
  return Rcpp::List(x);
}

// length < 0: any length.
arma::vec NumbersElement(const Rcpp::List& from, const std::string& owner,
                         const char* name, long length = -1) {
  const Rcpp::NumericVector v = NumericElement(
      Element(from, owner, name), owner.c_str(), name, Wording::kNamed);
  if (length >= 0 && v.size() != length)
    Rcpp::stop("%s$%s must hold %ld value%s, not %ld", owner, name, length,
               length == 1 ? "" : "s", static_cast<long>(v.size()));
  return arma::vec(v.begin(), v.size());
}

double NumberElement(const Rcpp::List& from, const std::string& owner,
                     const char* name) {
  return NumbersElement(from, owner, name, 1)[0];
}

arma::mat MatrixElement(const Rcpp::List& from, const std::string& owner,
                        const char* name, long rows, long cols) {
  arma::mat m = CopyMatrix(Element(from, owner, name), owner.c_str(), name,
                           Wording::kNamed);
  if ((rows >= 0 && static_cast<long>(m.n_rows) != rows) ||
      (cols >= 0 && static_cast<long>(m.n_cols) != cols))
    Rcpp::stop("%s$%s must be %ld x %ld, not %u x %u", owner, name, rows,
               cols, m.n_rows, m.n_cols);
  return m;
}

Columns PositionsElement(const Rcpp::List& from, const std::string& owner,
                         const char* name, arma::uword nCols) {
  const arma::vec p = NumbersElement(from, owner, name);
  Columns out(p.n_elem);
  for (arma::uword i = 0; i < p.n_elem; ++i) {
    const double t = std::trunc(p[i]);
    if (!std::isfinite(p[i]) || t < 1.0 || t > static_cast<double>(nCols))
      Rcpp::stop("%s$%s: position %g is not one of the %u columns of its "
                 "design",
                 owner, name, p[i], nCols);
    out[i] = static_cast<arma::uword>(t) - 1;
  }
  return out;
}

// ---- Terms: the columns of a design that depend on w. ----

// The kinds of term, as the R layer codes them. t is DTime + w.
enum TermKind {
  kTime = 1,           // t
  kLogTime = 2,        // log(t + 0.013)
  kTimeSpline = 3,     // Lspline(t, knots)
  kLogTimeSpline = 4,  // Lspline(log(1 + t / scale), knots)
  kShiftedSpline = 5,  // Lspline(x - w, knots), x a covariate at the row
  kProduct = 6         // source columns times column `of`, as they stand
};

struct Term {
  int kind = 0;
  Columns cols;
  std::vector<double> knots;
  double scale = 1.0;
  arma::vec x;
  Columns source;
  arma::uword of = 0;
};

Term ReadTerm(const Rcpp::List& t, const std::string& owner, arma::uword n,
              arma::uword nCols) {
  Term term;
  const double kind = NumberElement(t, owner, "kind");
  if (!(kind >= 1 && kind <= 6 && kind == std::trunc(kind)))
    Rcpp::stop("%s$kind must be a whole number from 1 to 6, not %g", owner,
               kind);
  term.kind = static_cast<int>(kind);
  term.cols = PositionsElement(t, owner, "cols", nCols);
  std::size_t width = 1;
  if (term.kind == kTimeSpline || term.kind == kLogTimeSpline ||
      term.kind == kShiftedSpline) {
    const arma::vec k = NumbersElement(t, owner, "knots");
    if (k.n_elem == 0) Rcpp::stop("%s$knots holds no knot", owner);
    for (double v : k)
      if (!std::isfinite(v))
        Rcpp::stop("%s$knots must be finite, not %g", owner, v);
    term.knots.assign(k.begin(), k.end());
    width = k.n_elem + 1;
  }
  if (term.kind == kLogTimeSpline) {
    term.scale = NumberElement(t, owner, "scale");
    if (!(term.scale > 0.0) || !std::isfinite(term.scale))
      Rcpp::stop("%s$scale must be a positive number, not %g", owner,
                 term.scale);
  }
  if (term.kind == kShiftedSpline) term.x = NumbersElement(t, owner, "x", n);
  if (term.kind == kProduct) {
    term.source = PositionsElement(t, owner, "source", nCols);
    const Columns of = PositionsElement(t, owner, "of", nCols);
    if (of.size() != 1)
      Rcpp::stop("%s$of must be one position, not %u", owner, of.size());
    term.of = of[0];
    width = term.source.size();
  }
  if (term.cols.size() > width)
    Rcpp::stop("%s$cols lists %u positions but the term has %u column%s",
               owner, term.cols.size(), width, width == 1 ? "" : "s");
  return term;
}

std::vector<Term> ReadTerms(const Rcpp::List& marker, const std::string& owner,
                            const char* name, arma::uword n,
                            arma::uword nCols) {
  const Rcpp::List list = ListElement(marker, owner, name);
  std::vector<Term> terms;
  for (R_xlen_t i = 0; i < list.size(); ++i) {
    const std::string where =
        owner + "$" + name + "[[" + std::to_string(i + 1) + "]]";
    SEXP t = list[i];
    if (TYPEOF(t) != VECSXP)
      Rcpp::stop("%s must be a list, not of type %s", where,
                 Rf_type2char(TYPEOF(t)));
    terms.push_back(ReadTerm(Rcpp::List(t), where, n, nCols));
  }
  return terms;
}

// The design at w: base with every term written, in order, into work.
// R equivalent for one term, with t <- dtime + w:
//   work[, cols] <- switch(kind, t, log(t + 0.013), lspline(t, knots),
//                          lspline(log1p(t / scale), knots),
//                          lspline(x - w, knots),
//                          work[, source] * work[, of])[, seq_along(cols)]
void ApplyTerms(const std::vector<Term>& terms, const arma::vec& dtime,
                double w, arma::mat& work, arma::vec& input,
                arma::mat& basis) {
  const arma::uword n = work.n_rows;
  for (const Term& term : terms) {
    switch (term.kind) {
      case kTime:
        if (!term.cols.empty()) work.col(term.cols[0]) = dtime + w;
        break;
      case kLogTime:
        if (!term.cols.empty())
          work.col(term.cols[0]) = arma::log(dtime + (w + logTimeOffset));
        break;
      case kTimeSpline:
      case kLogTimeSpline:
      case kShiftedSpline: {
        if (term.kind == kTimeSpline) input = dtime + w;
        else if (term.kind == kLogTimeSpline)
          input = arma::log1p((dtime + w) / term.scale);
        else input = term.x - w;
        basis.set_size(n, term.knots.size() + 1);
        LsplineInto(input.memptr(), n, term.knots.data(), term.knots.size(),
                    basis.memptr());
        for (std::size_t j = 0; j < term.cols.size(); ++j)
          work.col(term.cols[j]) = basis.col(j);
        break;
      }
      case kProduct: {
        basis.set_size(n, term.source.size());
        for (std::size_t j = 0; j < term.source.size(); ++j)
          basis.col(j) = work.col(term.source[j]) % work.col(term.of);
        for (std::size_t j = 0; j < term.cols.size(); ++j)
          work.col(term.cols[j]) = basis.col(j);
        break;
      }
    }
  }
}

void AppendTermKinks(const std::vector<Term>& terms, const arma::vec& dtime,
                     std::vector<double>& out) {
  for (const Term& term : terms) {
    if (term.cols.empty()) continue;
    for (double k : term.knots)
      for (arma::uword r = 0; r < dtime.n_elem; ++r) {
        if (term.kind == kTimeSpline) out.push_back(k - dtime[r]);
        if (term.kind == kLogTimeSpline)
          out.push_back(term.scale * std::expm1(k) - dtime[r]);
        if (term.kind == kShiftedSpline) out.push_back(term.x[r] - k);
      }
  }
}

// One marker of one person.
struct Marker {
  std::string name;
  arma::vec y, dtime;
  arma::ivec censor;  // 0 observed; -1 at or below y; +1 at or above y
  arma::mat dm, zm;   // base designs: fixed effects, random effects (q cols)
  std::vector<Term> terms, randTerms;
  arma::mat design, z;  // at the current w
};

// The parameters of the model: those of the person list, or one column of a
// draws list.
struct Parameters {
  arma::vec coefs;        // the markers' coefficients, marker after marker
  arma::vec residualVar;  // one per marker
  arma::mat randEffCov;   // q x q
  arma::vec survCoefs;
  double survShape = kNaN, survTimeBase = kNaN;
};

double LogPhi(double z) { return R::pnorm(z, 0.0, 1.0, 1, 1); }

// log P(Y_j <= b_j or >= b_j for every j) for Y ~ N(m, S): exact for one
// value; for several, the Mendell-Elston approximation (each value's
// probability given the values before it, the later ones updated by the
// truncated moments of the earlier).
double LogCensoredProbability(arma::vec m, arma::mat S, const arma::vec& b,
                              const arma::ivec& side) {
  double logp = 0.0;
  const arma::uword k = m.n_elem;
  for (arma::uword j = 0; j < k; ++j) {
    const double s2 = S(j, j);
    if (!(s2 > 0.0)) return kNaN;
    const double s = std::sqrt(s2);
    const double z = (b[j] - m[j]) / s;
    // below: P(Y <= b) = Phi(z); above: P(Y >= b) = Phi(-z).
    const double lp = side[j] < 0 ? LogPhi(z) : LogPhi(-z);
    logp += lp;
    if (j + 1 == k) break;
    const double density = R::dnorm(z, 0.0, 1.0, 0);
    const double lambda = density / std::exp(lp);
    double mean, var;
    if (side[j] < 0) {
      mean = m[j] - s * lambda;
      var = s2 * (1.0 - z * lambda - lambda * lambda);
    } else {
      mean = m[j] + s * lambda;
      var = s2 * (1.0 + z * lambda - lambda * lambda);
    }
    const double shrink = (s2 - var) / (s2 * s2);
    for (arma::uword i = j + 1; i < k; ++i) {
      m[i] += S(i, j) / s2 * (mean - m[j]);
      for (arma::uword l = j + 1; l < k; ++l)
        if (l >= i) {
          S(i, l) -= S(i, j) * S(l, j) * shrink;
          S(l, i) = S(i, l);
        }
    }
  }
  return logp;
}

// A person's markers, rebuilt for each offset; the likelihood of the
// measurements under any parameters.
class MarkerPerson {
public:
  MarkerPerson(const Rcpp::List& person);

  void Update(double w);
  double LogLikelihood(const Parameters& p);
  double LogSurvival(const Parameters& p, double w) const;
  void AppendKinks(std::vector<double>& out) const;
  const Parameters& own() const { return own_; }
  Parameters FromDraws(const Rcpp::List& draws, int k) const;
  int DrawCount(const Rcpp::List& draws) const;
  arma::mat SurvivalCovariates() const { return survCovariates_.t(); }

private:
  std::vector<Marker> markers_;
  arma::uword q_ = 0, n_ = 0, p_ = 0, nCensored_ = 0;
  arma::vec survCovariates_;
  Parameters own_;
  // Buffers for the stacked model at the current w.
  arma::vec mean_, diff_, input_;
  arma::mat z_, cov_, basis_;
  arma::uvec observed_, censored_;
  arma::vec bounds_;
  arma::ivec sides_;
};

MarkerPerson::MarkerPerson(const Rcpp::List& person) {
  const std::string owner = "person";
  survCovariates_ = NumbersElement(person, owner, "survCovariates");
  if (survCovariates_.n_elem < 3)
    Rcpp::stop("person$survCovariates must hold at least 3 values, not %u",
               survCovariates_.n_elem);
  own_.survCoefs =
      NumbersElement(person, owner, "survCoefs", survCovariates_.n_elem);
  own_.survShape = NumberElement(person, owner, "survShape");
  own_.survTimeBase = NumberElement(person, owner, "survTimeBase");
  own_.randEffCov = CopyMatrix(Element(person, owner, "randEffCov"),
                               "person", "randEffCov", Wording::kNamed);
  q_ = own_.randEffCov.n_rows;
  if (own_.randEffCov.n_cols != q_)
    Rcpp::stop("person$randEffCov must be square, not %u x %u", q_,
               own_.randEffCov.n_cols);
  const Rcpp::List markers = ListElement(person, owner, "markers");
  if (markers.size() == 0) Rcpp::stop("person$markers holds no marker");
  std::vector<double> coefs, variances;
  Rcpp::CharacterVector names(markers.size());
  if (!Rf_isNull(markers.names())) names = markers.names();
  for (R_xlen_t i = 0; i < markers.size(); ++i) {
    Marker m;
    m.name = std::string(names[i]);
    const std::string at = "person$markers[[" + std::to_string(i + 1) + "]]" +
                           (m.name.empty() ? "" : " (" + m.name + ")");
    SEXP element = markers[i];
    if (TYPEOF(element) != VECSXP)
      Rcpp::stop("%s must be a list, not of type %s", at,
                 Rf_type2char(TYPEOF(element)));
    const Rcpp::List marker(element);
    m.y = NumbersElement(marker, at, "y");
    const long n = static_cast<long>(m.y.n_elem);
    m.dtime = NumbersElement(marker, at, "dtime", n);
    m.dm = MatrixElement(marker, at, "dm", n, -1);
    const arma::vec beta = NumbersElement(marker, at, "coefs", m.dm.n_cols);
    coefs.insert(coefs.end(), beta.begin(), beta.end());
    variances.push_back(NumberElement(marker, at, "residualVar"));
    m.zm = MatrixElement(marker, at, "zm", n, static_cast<long>(q_));
    m.terms = ReadTerms(marker, at, "terms", n, m.dm.n_cols);
    m.randTerms = ReadTerms(marker, at, "randTerms", n, q_);
    m.censor.zeros(n);
    if (marker.containsElementNamed("censor")) {
      const arma::vec c = NumbersElement(marker, at, "censor", n);
      for (long r = 0; r < n; ++r) {
        if (c[r] != 0.0 && c[r] != -1.0 && c[r] != 1.0)
          Rcpp::stop("%s$censor must hold -1 (at or below), 0 (observed) or "
                     "1 (at or above), not %g",
                     at, c[r]);
        m.censor[r] = static_cast<int>(c[r]);
      }
    }
    for (long r = 0; r < n; ++r)
      if (!std::isfinite(m.y[r]) || !std::isfinite(m.dtime[r]))
        Rcpp::stop("%s: measurement %ld has y = %g and dtime = %g; both "
                   "must be finite",
                   at, r + 1, m.y[r], m.dtime[r]);
    m.design = m.dm;
    m.z = m.zm;
    n_ += n;
    p_ += m.dm.n_cols;
    nCensored_ += arma::accu(m.censor != 0);
    markers_.push_back(std::move(m));
  }
  // The likelihood factorises the dense covariance of all measurements.
  if (n_ > kMaxMeasurements)
    Rcpp::stop("person has %u measurements; the general marker model takes "
               "at most %u of one person (it factorises their dense "
               "covariance)",
               n_, kMaxMeasurements);
  own_.coefs = arma::vec(coefs);
  own_.residualVar = arma::vec(variances);
  mean_.set_size(n_);
  diff_.set_size(n_);
  z_.set_size(n_, q_);
  observed_.set_size(n_ - nCensored_);
  censored_.set_size(nCensored_);
  bounds_.set_size(nCensored_);
  sides_.set_size(nCensored_);
  arma::uword o = 0, c = 0, row = 0;
  for (const Marker& m : markers_)
    for (arma::uword r = 0; r < m.y.n_elem; ++r, ++row) {
      if (m.censor[r] == 0) {
        observed_[o++] = row;
      } else {
        censored_[c] = row;
        bounds_[c] = m.y[r];
        sides_[c++] = m.censor[r];
      }
    }
}

void MarkerPerson::Update(double w) {
  arma::uword row = 0;
  for (Marker& m : markers_) {
    m.design = m.dm;
    ApplyTerms(m.terms, m.dtime, w, m.design, input_, basis_);
    m.z = m.zm;
    ApplyTerms(m.randTerms, m.dtime, w, m.z, input_, basis_);
    if (m.y.n_elem > 0) z_.rows(row, row + m.y.n_elem - 1) = m.z;
    row += m.y.n_elem;
  }
}

// R equivalent, with X the block-diagonal design of the markers, R the
// diagonal of their residual variances, V <- Z D Z' + R, O the observed
// and C the censored rows:
//   dmvnorm(y[O], X[O, ] b, V[O, O], log = TRUE) +
//     log P(Y[C] beyond y[C] | y[O])
// the second term from the conditional normal of Y[C] given y[O].
double MarkerPerson::LogLikelihood(const Parameters& p) {
  if (n_ == 0) return 0.0;
  arma::uword row = 0, offset = 0;
  arma::vec residual(n_);
  for (std::size_t k = 0; k < markers_.size(); ++k) {
    const Marker& m = markers_[k];
    const arma::uword nm = m.y.n_elem, pm = m.design.n_cols;
    if (nm > 0) {
      mean_.subvec(row, row + nm - 1) =
          m.design * p.coefs.subvec(offset, offset + pm - 1);
      diff_.subvec(row, row + nm - 1) =
          m.y - mean_.subvec(row, row + nm - 1);
      residual.subvec(row, row + nm - 1).fill(p.residualVar[k]);
    }
    row += nm;
    offset += pm;
  }
  cov_ = z_ * p.randEffCov * z_.t();
  cov_.diag() += residual;
  if (nCensored_ == 0) return LogMVNPdfInPlace(diff_, cov_);

  const arma::uword nO = observed_.n_elem;
  const arma::mat vCC = cov_(censored_, censored_);
  const arma::vec muC = mean_(censored_);
  if (nO == 0) return LogCensoredProbability(muC, vCC, bounds_, sides_);
  arma::mat vOO = cov_(observed_, observed_);
  const arma::mat vOC = cov_(observed_, censored_);
  arma::vec dO = diff_(observed_);
  arma::mat upper;
  if (!arma::chol(upper, vOO, "upper"))
    throw std::runtime_error("chol(): decomposition failed");
  // With V_OO = U'U: u = U'^-1 d_O, A = U'^-1 V_OC.
  const arma::vec u = arma::solve(arma::trimatl(upper.t()), dO);
  const arma::mat A = arma::solve(arma::trimatl(upper.t()), vOC);
  const double logDet = 2.0 * arma::accu(arma::log(upper.diag()));
  const double logPdf = -0.5 * (static_cast<double>(nO) * std::log(2.0 * M_PI) +
                                logDet + arma::dot(u, u));
  const arma::vec mC = muC + A.t() * u;
  const arma::mat sC = vCC - A.t() * A;
  return logPdf + LogCensoredProbability(mC, sC, bounds_, sides_);
}

// R equivalent: -(survTimeBase + w)^survShape *
//   exp(sum(replace(survCovariates, 3, survCovariates[3] - w) * survCoefs))
double MarkerPerson::LogSurvival(const Parameters& p, double w) const {
  double linear = 0.0;
  for (arma::uword j = 0; j < survCovariates_.n_elem; ++j)
    linear += (j == 2 ? survCovariates_[j] - w : survCovariates_[j]) *
              p.survCoefs[j];
  return -std::pow(p.survTimeBase + w, p.survShape) * std::exp(linear);
}

void MarkerPerson::AppendKinks(std::vector<double>& out) const {
  for (const Marker& m : markers_) {
    AppendTermKinks(m.terms, m.dtime, out);
    AppendTermKinks(m.randTerms, m.dtime, out);
  }
}

int MarkerPerson::DrawCount(const Rcpp::List& draws) const {
  const arma::mat coefs = MatrixElement(draws, "draws", "coefs", p_, -1);
  return static_cast<int>(coefs.n_cols);
}

// Draws: "coefs" (p x K, the markers' coefficients in marker order),
// "residualVar" (M x K), "randEffCov" (q * q x K, column-major), "survCoefs"
// (k x K), "survShape" and "survTimeBase" (K), optionally "weights" (K).
Parameters MarkerPerson::FromDraws(const Rcpp::List& draws, int k) const {
  const long K = DrawCount(draws);
  Parameters p;
  p.coefs = MatrixElement(draws, "draws", "coefs", p_, K).col(k);
  p.residualVar = MatrixElement(draws, "draws", "residualVar",
                                static_cast<long>(markers_.size()), K)
                      .col(k);
  p.randEffCov = arma::reshape(
      MatrixElement(draws, "draws", "randEffCov", q_ * q_, K).col(k), q_, q_);
  p.survCoefs = MatrixElement(draws, "draws", "survCoefs",
                              survCovariates_.n_elem, K)
                    .col(k);
  p.survShape = NumbersElement(draws, "draws", "survShape", K)[k];
  p.survTimeBase = NumbersElement(draws, "draws", "survTimeBase", K)[k];
  return p;
}

void CheckParameters(const Parameters& p, const char* where) {
  for (arma::uword i = 0; i < p.residualVar.n_elem; ++i)
    if (!(p.residualVar[i] > 0.0) || !std::isfinite(p.residualVar[i]))
      Rcpp::stop("%s: the residual variance of marker %u must be positive "
                 "and finite, not %g",
                 where, i + 1, p.residualVar[i]);
}

// The posterior of one person under its own parameters.
class MarkerDensity : public LogDensity {
public:
  explicit MarkerDensity(const Rcpp::List& person) : person_(person) {
    CheckParameters(person_.own(), "person");
  }
  double Log(const double& w) override {
    person_.Update(w);
    return person_.LogLikelihood(person_.own()) +
           person_.LogSurvival(person_.own(), w);
  }
  void AppendKinks(std::vector<double>& out) const override {
    person_.AppendKinks(out);
  }

private:
  MarkerPerson person_;
};

// The posterior averaged over draws, each with its prior normalised over
// [lower, upper]: log(sum_k a_k p_k(y | w) S_k(w) / Z_k), by log-sum-exp.
class MarkerMixtureDensity : public LogDensity {
public:
  MarkerMixtureDensity(const Rcpp::List& person, const Rcpp::List& draws,
                       double lower, double upper)
      : person_(person) {
    const int K = person_.DrawCount(draws);
    if (K < 1) Rcpp::stop("draws holds no draw");
    arma::vec weights(K, arma::fill::ones);
    if (draws.containsElementNamed("weights")) {
      weights = NumbersElement(draws, "draws", "weights", K);
      for (double a : weights)
        if (!(a >= 0.0) || !std::isfinite(a))
          Rcpp::stop("draws$weights must be finite and at least 0, not %g", a);
      if (!(arma::accu(weights) > 0.0))
        Rcpp::stop("draws$weights are all 0");
    }
    weights /= arma::accu(weights);
    for (int k = 0; k < K; ++k) {
      Parameters p = person_.FromDraws(draws, k);
      CheckParameters(p, "draws");
      const double logMass = SurvivalLogMass(
          person_.SurvivalCovariates(), p.survCoefs, p.survShape, p.survTimeBase, lower, upper);
      if (weights[k] == 0.0) continue;
      parameters_.push_back(std::move(p));
      shift_.push_back(std::log(weights[k]) - logMass);
    }
    terms_.resize(parameters_.size());
  }
  double Log(const double& w) override {
    person_.Update(w);
    double top = -kInf;
    for (std::size_t k = 0; k < parameters_.size(); ++k) {
      terms_[k] = person_.LogLikelihood(parameters_[k]) +
                  person_.LogSurvival(parameters_[k], w) + shift_[k];
      if (std::isnan(terms_[k])) return kNaN;
      top = std::max(top, terms_[k]);
    }
    if (top == -kInf || top == kInf) return top;
    double sum = 0.0;
    for (double t : terms_) sum += std::exp(t - top);
    return top + std::log(sum);
  }
  void AppendKinks(std::vector<double>& out) const override {
    person_.AppendKinks(out);
  }

private:
  MarkerPerson person_;
  std::vector<Parameters> parameters_;
  std::vector<double> shift_, terms_;
};

void CheckLimits(const Rcpp::List& settings, double& lower, double& upper) {
  lower = NumberElement(settings, "settings", "lower");
  upper = NumberElement(settings, "settings", "upper");
  if (!std::isfinite(lower) || !std::isfinite(upper) || !(lower < upper))
    Rcpp::stop("settings: lower and upper must be finite with lower < upper, "
               "not %g and %g", lower, upper);
}

}  // namespace

}  // namespace zentrovaKit

Rcpp::NumericVector LogMarkerPostW(const arma::vec& ws,
                                   const Rcpp::List& person) {
  zentrovaKit::MarkerDensity density(person);
  return zentrovaKit::LogValues(density, ws);
}

Rcpp::List SummariseMarkerPostW(const Rcpp::List& settings,
                                const Rcpp::List& person) {
  zentrovaKit::MarkerDensity density(person);
  return zentrovaKit::SummariseLogDensity(settings, density);
}

Rcpp::List SummariseMarkerMixturePostW(const Rcpp::List& settings,
                                       const Rcpp::List& draws,
                                       const Rcpp::List& person) {
  double lower = 0.0, upper = 0.0;
  zentrovaKit::CheckLimits(settings, lower, upper);
  // The person's own inputs are checked first, by one plain evaluation.
  zentrovaKit::MarkerDensity(person).Log(lower);
  zentrovaKit::MarkerMixtureDensity density(person, draws, lower, upper);
  return zentrovaKit::SummariseLogDensity(settings, density);
}

Rcpp::NumericVector MarkerLogLikelihoods(const Rcpp::List& people,
                                         const arma::vec& ws,
                                         const Rcpp::List& draws) {
  if (ws.n_elem != static_cast<arma::uword>(people.size()))
    Rcpp::stop("ws must hold one offset per person (%d), not %u",
               static_cast<int>(people.size()), ws.n_elem);
  Rcpp::NumericVector out(zentrovaKit::AllocVector(REALSXP, people.size()));
  zentrovaKit::InterruptPoller poll;
  for (R_xlen_t i = 0; i < people.size(); ++i) {
    SEXP element = people[i];
    if (TYPEOF(element) != VECSXP)
      Rcpp::stop("people[[%d]] must be a list, not of type %s",
                 static_cast<int>(i + 1), Rf_type2char(TYPEOF(element)));
    zentrovaKit::MarkerPerson person{Rcpp::List(element)};
    const zentrovaKit::Parameters p = person.FromDraws(draws, 0);
    zentrovaKit::CheckParameters(p, "draws");
    person.Update(ws[i]);
    out[i] = person.LogLikelihood(p);
    poll();
  }
  return out;
}
