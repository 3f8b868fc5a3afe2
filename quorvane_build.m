function quorvane_build(outdir)
% QUORVANE_BUILD  Build the quorvane MEX modules with the mex command of this Octave or MATLAB.
%
%   quorvane_build            builds into the current folder
%   quorvane_build(OUTDIR)    builds into OUTDIR (made if missing)
%
% Compiles the sources of common/, eval/, special/ and gateway/mex_gateway.cpp beside this
% file into quorvane.mex (Octave) or quorvane.<mexext> (MATLAB), and copies the help text
% gateway/quorvane_help.m beside it as quorvane.m. Under Octave it also compiles fit/ and
% gateway/fit_gateway.cpp with them into __quorvane_fit__.mex, and copies
% gateway/quorvane_fit.m, the fitting function that calls it. MATLAB gets the scoring
% module alone: quorvane_fit.m is written in Octave's language and MATLAB does not call a
% function whose name starts with an underscore. Add the folder to the path to use them:
% addpath(OUTDIR).
%
% The flags are those of the project's CMake build: C++17, optimised, -ffp-contract=off and
% never -ffast-math, as the results are promised bit for bit. MPFR and GMP must be
% installed with their headers (Debian: libmpfr-dev libgmp-dev), and a C++17 compiler that
% mex supports. Octave links the LAPACK it uses itself (mkoctfile -p LAPACK_LIBS). MATLAB
% links its own LAPACK (-lmwlapack -lmwblas), whose integer arguments are 64 bits wide, so
% the eigen-solver binding is compiled with QUORVANE_LAPACK_INT64 there. The MATLAB branch
% has never been run by the project (no MATLAB here); the Octave branch is tested.

if nargin < 1
  outdir = pwd;
end
outdir = make_absolute(outdir, pwd);
if ~exist(outdir, 'dir')
  mkdir(outdir);
end
root = fileparts(mfilename('fullpath'));
sources = {};
for folder = {'common', 'eval', 'special'}
  listing = dir(fullfile(root, folder{1}, '*.cpp'));
  sources = [sources, fullfile(root, folder{1}, {listing.name})]; %#ok<AGROW>
end
sources{end + 1} = fullfile(root, 'gateway', 'mex_gateway.cpp');
flags = '-std=c++17 -ffp-contract=off -fno-fast-math -pthread';

if exist('OCTAVE_VERSION', 'builtin')
  % Octave's mex is mkoctfile --mex: it lowers the optimisation given as -O and has no
  % -outdir, so the flags go through CXXFLAGS and the output is named in full.
  previous = getenv('CXXFLAGS');
  restore = onCleanup(@() setenv('CXXFLAGS', previous));
  setenv('CXXFLAGS', [flags ' -O3 -DNDEBUG']);
  lapack = strsplit(strtrim([mkoctfile('-p', 'LAPACK_LIBS') ' ' mkoctfile('-p', 'BLAS_LIBS')]));
  mex(['-I' root], sources{:}, '-lmpfr', '-lgmp', lapack{:}, '-output', fullfile(outdir, 'quorvane'));
  listing = dir(fullfile(root, 'fit', '*.cpp'));
  fit_sources = [sources(1:end - 1), fullfile(root, 'fit', {listing.name}), ...
                 {fullfile(root, 'gateway', 'fit_gateway.cpp')}];
  mex(['-I' root], fit_sources{:}, '-lmpfr', '-lgmp', lapack{:}, ...
      '-output', fullfile(outdir, '__quorvane_fit__'));
  copyfile(fullfile(root, 'gateway', 'quorvane_fit.m'), outdir);
else
  % MATLAB keeps its default optimisation (-O2) and adds the flags to its CXXFLAGS; the
  % gateway uses the separate complex API (-R2017b), the one MATLAB's LAPACK examples use.
  mex('-R2017b', ['CXXFLAGS=$CXXFLAGS ' flags], ['-I' root], '-DQUORVANE_LAPACK_INT64', ...
      sources{:}, '-lmpfr', '-lgmp', '-lmwlapack', '-lmwblas', '-outdir', outdir, ...
      '-output', 'quorvane');
end
copyfile(fullfile(root, 'gateway', 'quorvane_help.m'), fullfile(outdir, 'quorvane.m'));
end

function folder = make_absolute(folder, base)
% FOLDER as an absolute path (a relative one is taken from BASE).
if isempty(regexp(folder, '^(/|[A-Za-z]:[\\/])', 'once'))
  folder = fullfile(base, folder);
end
end
