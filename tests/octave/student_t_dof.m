function nu = student_t_dof(u)
  % Degrees of freedom of the Student t unit u (0-based position in its group: u = 3 + 3k,
  % k = 0 .. 24), from the catalogue's table.
  table = [2.01 1000 5 100 10 50 20 500 40 30 3 4 6 7 8 9 15 25 35 45 200 300 400 600 700];
  k = (u - 3) / 3;
  if (! (k >= 0 && k <= 24 && k == fix(k)))
    error("student_t_dof: unit %g is not a Student t unit", u);
  end
  nu = table(k + 1);
end
