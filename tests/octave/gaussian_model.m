function model = gaussian_model(Pi, Means, C, CInv)
  % A model record with the weights PI (c x s), the cell arrays of means and covariances,
  % and the inverse covariances CInv (inv of each C when not given). The dimension is the
  % length of the first mean.
  if (nargin < 4)
    CInv = cellfun(@inv, C, "UniformOutput", false);
  end
  D = 0;
  if (! isempty(Means))
    D = numel(Means{1});
  end
  model = struct("Pi", Pi, "Means", {Means}, "C", {C}, "CInv", {CInv}, ...
                 "Samples", zeros(D, 0));
end
