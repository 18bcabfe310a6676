SELECT "quoted ""name""", [bracket], `tick` FROM "t" -- comment
/* block */ WHERE 1