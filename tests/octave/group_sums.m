function G = group_sums(unitPost, c)
  % Group posteriors as the module defines them: the unit posteriors of each group added
  % in double precision from 0 in unit order.
  [K, N] = size(unitPost);
  s = 0;
  if (c > 0)
    s = K / c;
  end
  G = zeros(s, N);
  for i = 1:N
    for g = 1:s
      acc = 0;
      for u = 1:c
        acc = acc + unitPost(u + (g - 1) * c, i);
      end
      G(g, i) = acc;
    end
  end
end
